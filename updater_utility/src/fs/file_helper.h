// file_helper: file-system operations of the engine on narrow UTF-8 paths. Nothing here
// throws; failures are false, 0 or an empty string, with a log line.
#pragma once

#include <atomic>

#include <string>
#include <vector>

class MD5;

namespace file_helper {

// --- application data and the update info file ---

// $XDG_DATA_HOME, else the home directory + "/.local/share"; empty when there is no home.
std::string getAppdataDir();
std::string getUpdateInfoFilePath(const std::string& dir);
// True when "updateinfo.json" in `dir` is gone afterwards, also when it never existed.
bool deleteUpdateInfoFile(const std::string& dir);

// --- temporary directories, free space, deletion ---

// NoPrivateFolder comes from the caller's folder step (preparePrivateDownloadDir), never from
// getDownloadPathWithSufficientSpace.
enum class DownloadPathFailureReason : int {
  None = 0,
  InvalidPath = 1,
  InsufficientSpace = 2,
  SpaceCheckFailed = 3,
  NoPrivateFolder = 4,
};
enum class DeleteFileMode : int { MissingIsSuccess = 0, MissingIsFailure = 1 };
enum class TempDirectoryPolicy : int { Default = 0, PreferSystem = 1 };

// The first of TMPDIR, TMP, TEMP, TEMPDIR that is set, else "/tmp"; the policy is ignored.
std::string getTempDir(TempDirectoryPolicy policy);
// The desired path when its volume has room, else the same file name in $TMPDIR or /tmp if
// one of those has; empty when none has (reason through `failureReason`: InvalidPath when no
// candidate could be used at all). The room needed is getRequiredDownloadSpace(expectedSize,
// 2), plus expectedSize when `installDir` is given. A candidate folder in which others could
// rename entries (whyOthersCanRenameIn) is passed over with a log line. Creates no directory.
// Every space figure it measures is logged.
std::string getDownloadPathWithSufficientSpace(const std::string& desiredPath, unsigned long long expectedSize,
                                               const std::string& installDir,
                                               DownloadPathFailureReason* failureReason = nullptr);
// The directory itself when its volume (walking up to an existing ancestor) has room for
// getRequiredDownloadSpace(packageSize, 2); empty otherwise.
std::string getInstallDirWithSufficientSpace(const std::string& dir, unsigned long long packageSize);
// The free bytes of the volume of `dir` (walking up to an existing ancestor, which goes to
// `measured`); false when it cannot be measured.
bool freeSpaceOf(const std::string& dir, unsigned long long& available, std::string& measured);
// At least 1 GiB; size * factor otherwise, saturating at the largest 64-bit value.
unsigned long long getRequiredDownloadSpace(unsigned long long size, unsigned long long factor);
// Removes a file or an empty directory (a symbolic link itself, not its target). A path that
// does not exist is a success with MissingIsSuccess and a failure with MissingIsFailure.
bool deleteFile(const std::string& path, DeleteFileMode mode);

// Why another user could rename or replace what this user makes in `dir`, or empty when only
// this user and root can: every existing folder from / down to `dir` (links resolved) must be
// owned by one of them and, unless it is sticky, writable by nobody else. A folder that does
// not exist yet is judged by its existing ancestors.
std::string whyOthersCanRenameIn(const std::string& dir);

// --- the private download folder and package files ---

// "lumora-<uid>": the fixed name of this user's download folder inside a temporary directory.
std::string privateDownloadFolderName();
// A folder in `dir` that only this user can enter, for the package: the fixed name, made
// 0700 when missing, or kept when it already is a real directory (not a link) owned by this
// user with no group or other access; otherwise a fresh mkdtemp folder of the same name plus
// ".XXXXXX", which `*madeForThisRun` reports so the caller can remove it afterwards. Empty
// with a log line when neither can be had, and in a `dir` where others could rename the folder
// (whyOthersCanRenameIn): every later step goes by the folder's name.
std::string preparePrivateDownloadDir(const std::string& dir, bool* madeForThisRun = nullptr);

enum class PackageFileAccess : int {
  Read = 0,    // an existing regular file, read only
  Append = 1,  // written at its end and readable, made when missing: a resume
  Fresh = 2,   // a new, empty file in place of whatever was at the name, write only
};
// Opens the package file without following a link and without blocking on a FIFO, closed on
// exec. A link or another non-regular entry at the name is never opened: Read fails on it
// (errno ELOOP or EINVAL), Append and Fresh remove it first (a directory stays and fails).
// Append also starts afresh when the file is not this user's or has another name (a hard
// link). Made files are new (O_EXCL) with mode 0600. Opening for writing forgets the digest
// known for the name (rememberFileDigest). Returns the descriptor, or -1 with errno.
int openPackageFile(const std::string& path, PackageFileAccess access);

// --- digests known without reading ---
//
// One record, shared by the transports (which hash what they write as they write it) and
// is_same_file (which keeps what it read): "the file at this path, while it is still this
// identity (device, inode, size, modification and change time), has this MD5". A write moves
// the change time, which no user can set back, so a file changed since is read again. The
// record is kept under a lock; any thread may use these.

// Records `md5`, taken over `hashedBytes` bytes, for the file open as `fd` at `path`, with the
// identity fstat gives now. Call it after the last byte hashed has been written through `fd`.
// A file of another size than what was hashed, or an empty `md5`, leaves nothing known.
void rememberFileDigest(int fd, const std::string& path, const std::string& md5, unsigned long long hashedBytes);
// The recorded MD5 (lower case) when the file at `path` still has the recorded identity;
// empty otherwise. Never reads the file.
std::string knownFileDigest(const std::string& path);
// Drops the record when it is for `path`.
void forgetFileDigest(const std::string& path);
// Adds the first `length` bytes of the file open as `fd` to `md5`, read with pread, so the
// descriptor's position stays. False when fewer bytes could be read: `md5` is then of no use.
bool hashFileHead(int fd, unsigned long long length, MD5& md5);

// Bytes this process has read from package files to check them: is_same_file, the hashing
// of a kept part before a resume, and whoever else reports through addPackageBytesRead.
// Relaxed counts, for the log and benchmarks; never decreases.
unsigned long long packageBytesRead();
void addPackageBytesRead(unsigned long long bytes);

// While one lives, the checks that read a package on this thread (its MD5, its signature) fail
// at their next block once `stop` is set: a stopped run does not wait for a whole package to
// be read. Scopes do not nest.
class ScopedReadStop {
 public:
  explicit ScopedReadStop(const std::atomic<bool>* stop);
  ~ScopedReadStop();
  ScopedReadStop(const ScopedReadStop&) = delete;
  ScopedReadStop& operator=(const ScopedReadStop&) = delete;
};
// True when this thread's checks are to stop reading.
bool readStopped();

// --- package verification ---

enum class SignatureVerificationMode : int { PackageTool = 0, SecurityFramework = 1 };

// The size of a regular file as lstat reports it; 0 when lstat fails, reports no bytes, or
// finds anything else at the name (a link is not followed).
unsigned long long getFileSize(const std::string& path);
// Size first (a file of the wrong size is not read), then the MD5 of the whole file, which may
// be given in either letter case: the known digest when the file is still the identity it was
// recorded for, else read (and then recorded). The file is opened with openPackageFile, so a
// link at the name fails. Blocks while it reads; a 1 GiB file takes seconds.
bool is_same_file(const std::string& path, unsigned long long expectedSize, const std::string& expectedMd5);
// A path ending in ".deb" goes through the in-process package check (package_signature.h: it
// only reads the file) and passes when the package is valid and its signer chain's subject
// lines contain a non-empty expected signer, ignoring case. Any other file needs a detached DER CMS signature next to it, FILE.p7s,
// whose signer chains to the package-signing anchors and whose common name equals a
// non-empty expected signer, ignoring case. An empty signer list fails. Blocks; the mode is
// accepted for the callers and does not change the rule.
bool isVaildSignature(const std::string& path, const std::vector<std::string>& expectedSigners,
                      SignatureVerificationMode mode);

}  // namespace file_helper
