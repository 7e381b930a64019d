// lumora-downloader: the installer window.
#include "ui/run_app.h"

int main(int argc, char** argv) { return runDownloaderApp(argc, argv); }
