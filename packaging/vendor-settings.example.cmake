# A vendor's build settings, for `scripts/package.sh --settings FILE` (a CMake cache script,
# read as `cmake -C FILE`). Every setting is given here: the build refuses a file that leaves
# one out, and one that keeps a development default (an address on this machine, the
# development PKI, the development log key). Keep the real file, with its log key, out of
# the repository.
set(LUMORA_CONFIG_ENDPOINTS
    "https://config1.vendor.example/api/config;https://config2.vendor.example/api/config;https://config3.vendor.example/api/config"
    CACHE STRING "The three configuration service URLs, separated by ;")
set(LUMORA_CHANNEL "lumora-stable" CACHE STRING "Release channel")
set(LUMORA_PRODUCT_ID "lumora-desktop" CACHE STRING "Product identifier sent to the configuration service")
set(LUMORA_USER_AGENT "LumoraDownloader/1.1.0 (Linux)" CACHE STRING "Built-in User-Agent")
set(LUMORA_DOH_RESOLVER "https://dns.vendor.example/dns-query" CACHE STRING "DNS-over-HTTPS resolver URL")
set(LUMORA_TLS_CA_BUNDLE "/srv/release/pki/tls-ca.pem" CACHE FILEPATH "Pinned TLS CA bundle (PEM), embedded")
set(LUMORA_PACKAGE_CA_BUNDLE "/srv/release/pki/package-ca.pem" CACHE FILEPATH "Package-signing anchors (PEM), embedded")
set(LUMORA_TELEMETRY_URL "https://telemetry.vendor.example/upload" CACHE STRING "Telemetry upload URL")
set(LUMORA_TELEMETRY_LOGTYPE "lumora-downloader-log" CACHE STRING "Telemetry log type")
set(LUMORA_TELEMETRY_PRODUCT "lumora-downloader-linux" CACHE STRING "Telemetry product name")
set(LUMORA_TELEMETRY_ACTION "downloader-install-report" CACHE STRING "Telemetry upload action")
set(LUMORA_PRIVACY_URL "https://www.vendor.example/legal/privacy-agreement" CACHE STRING "Privacy agreement address")
# 64 hex digits, e.g. from `openssl rand -hex 32`; support staff read logs with it (lumora-logcat).
set(LUMORA_LOG_KEY "0000000000000000000000000000000000000000000000000000000000000000"
    CACHE STRING "Log cipher key, 64 hex digits")
set(LUMORA_INSTALL_ROOT "/" CACHE PATH "Root directory the package installs into")
# Not compiled in: the Maintainer field of the two packages.
set(LUMORA_PACKAGE_MAINTAINER "Vendor release team <release@vendor.example>" CACHE STRING "The Maintainer field of the packages")
