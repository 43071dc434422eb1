// Replacing a file's whole content so that a reader, a crash or an interrupted run finds either
// the old content or the new one, whole, and nothing else is left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "convert/posix_file.hpp"

namespace cuewright {

// A file open for writing: its descriptor.
using OpenFile = int;

// Starts writing out the length bytes of file from offset on, already written, without
// waiting for them (Linux), so that the flush before the rename finds little left to do. Only
// a hint: elsewhere, or when it fails, nothing happens, and the flush does it all.
void start_writeback(OpenFile file, std::uint64_t offset, std::uint64_t length);

// Gives the file at path the content that write_content writes (with write_all) into the open
// file it is handed, or throws std::runtime_error with one line naming path and the cause.
//
// - The content goes into a new hidden file, ".cuewright-<16 hex digits>.tmp", beside the file
//   it replaces; it is flushed to the disk, renamed over the old file, and the folder is
//   flushed after the rename, all before this returns. The file holds the old content or the
//   new, whole, even after a power loss.
// - A symbolic link at path is followed (up to 40 links, relative ones from their own folder)
//   and the file at its end is replaced there; the links stay. A dangling link gets a new file
//   at its target, provided the target's folder exists. A directory or anything else that is
//   not a regular file is not replaced.
// - The new file keeps the old one's permission bits and, where the process may set them, its
//   owner and group and its extended attributes: on Linux its ACL among them, on macOS the
//   Finder's tags and comments and its ACL. On Linux, those the new file would get that the
//   old one lacked (from the folder's default ACL) are taken away again where the process
//   may. A new file gets 0666 less the umask (or the folder's default ACL).
// - An old file with more than one hard link is rewritten in place instead, so that every name
//   shows the new content (the file stays the same, with its mode, owner and attributes): only
//   once the whole content is flushed beside it, with SIGINT,
//   SIGTERM and SIGHUP held back until the copy is done. A failure during that copy (a disk
//   error, say) leaves the file incomplete, and the message says so.
// - SIGINT, SIGTERM and SIGHUP arriving while the temporary file exists remove it and then end
//   the process as the signal would have (those that are ignored or caught are left alone).
// - Any failure takes the temporary file away and leaves the old file as it was (but for the
//   in-place copy above).
//
// Not reentrant: one replace at a time in the process.
void replace_file(const std::string& path, const std::function<void(OpenFile)>& write_content);

}  // namespace cuewright
