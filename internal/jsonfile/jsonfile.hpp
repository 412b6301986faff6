#pragma once
// JSON state files: written whole and atomically (a private temporary file beside the target,
// flushed, then renamed over it), read whole, and the privacy test of files that hold a secret.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace jsonfile {

// Writes value indented by two spaces plus a line break. On any failure the target keeps its
// previous content and no temporary file is left behind.
base::Status Save(const std::string& path, const base::Json& value);
// The same for text that is already encoded; a line break is added.
base::Status SaveEncoded(const std::string& path, std::string_view encoded);
// Exactly these bytes at path, mode 0600, through a temporary file beside it renamed over it:
// a reader sees the old content or the new, never a part. The folder must exist.
base::Status WriteAtomic(const std::string& path, std::string_view bytes);

// Removes the temporary files that WriteAtomic leaves in dir when the process is ended during a
// write: regular files named "." + target + "-" + digits, for each target name that isTarget
// accepts. Nothing else in the folder is touched; a missing folder is no error. Call it only
// where no other writer of those targets can be at work, or it could take a write under way.
base::Status RemoveStaleTemporaries(const std::string& dir,
                                    const std::function<bool(std::string_view target)>& isTarget);
// The same for the one file at path.
base::Status RemoveStaleTemporaries(const std::string& path);

// The whole file; a missing file is an error that base::isNotExist recognises.
base::Result<std::string> ReadFile(const std::string& path);

// The whole file, for a file in a folder where something other than this program may have put
// it: only a regular file of at most limit bytes is read. The last element of path is never
// followed when it is a symbolic link, and a FIFO or device there is opened without waiting and
// never read, so neither can hand out another file or hold the caller. Errors: a missing file
// (base::isNotExist), a symbolic link ("open <path>: too many levels of symbolic links"),
// "<path> isn't a regular file", "<path> is larger than <limit> bytes", a failed read.
base::Result<std::string> ReadRegularFile(const std::string& path, size_t limit);
// Whether path names a regular file itself, not through a symbolic link: the file that
// ReadRegularFile would read, size aside. Any failure to tell is a no.
bool IsRegularFile(const std::string& path);

// An error when the file (a symbolic link followed) has any group or other permission bit.
base::Status CheckPrivate(const std::string& path);

// Creates dir and any missing parents with mode 0700; existing folders keep their modes.
base::Status MkdirPrivate(const std::string& dir);

// Makes an existing folder (a symbolic link followed) 0700 when its group or others have any
// permission on it. Returns the permission bits it had when it changed them, none when it was
// private already. Errors: a failed open or stat of the folder, "<dir> isn't a folder", and a
// refused chmod (a folder of another user's: "chmod <dir>: operation not permitted").
base::Result<std::optional<unsigned>> TightenPrivate(const std::string& dir);

// Removes a file; one that doesn't exist is no error.
base::Status Remove(const std::string& path);

// "-rw-r--r--": the nine permission bits in the ls style, with a leading dash.
std::string modeString(unsigned mode);

}  // namespace jsonfile
