// Replacing a file's whole content so that a reader, a crash or an interrupted run finds either
// the old content or the new one, whole, and nothing else is left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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
// - The path is walked as walk_to_file walks it (files/path_walk.hpp), links and all, and the
//   file's folder is held by a descriptor from then on: the new file is made, renamed and
//   removed in that folder, and the folder flushed, whatever its path stands for meanwhile.
// - The content goes into a new hidden file beside it, ".cuewright-<16 hex digits>.tmp", made
//   0600, which is flushed to the disk and renamed over the old file; the folder is flushed
//   after the rename. The file holds the old content or the new, whole, even after a power loss.
//   A folder the process may not read (mode 0300) is not flushed, as on a file system that
//   cannot flush a folder; a failure of the flush (EIO) fails the replace, with the note that
//   the new content is in place but may not outlast a power loss.
// - The new file gets the old one's owner and group where the process may (root may). From a
//   file of the process's own user it gets the permission bits too (no set-ID or sticky bit)
//   and the extended attributes, read even when the process may not read the file's bytes: on
//   Linux the ACL among them, less what the folder's default ACL would add; on macOS the
//   Finder's tags and comments and the ACL. When the old group cannot be kept, the new file's
//   group, which is then another, whose members were others to the old file (or in its group),
//   gets no bits beyond those the old file gave both, nor beyond those the umask leaves a fresh
//   file. A new file, or one in place of another user's, gets 0666 less the umask, or what the
//   folder's default ACL gives. Until its last byte is written the temporary file is readable
//   by its user alone, whatever the folder's default ACL names; all of it is set then, the
//   attributes before the mode, and the file is flushed (with them) and renamed after. A
//   failure in setting them fails the replace as any other.
// - A file with more than one hard link, in a folder that nobody but the process's user and
//   root may write to, is rewritten in place instead, so that every name shows the new content
//   (it stays the same file, mode, owner, attributes and all): opened first, without following
//   a link, and checked to be the file looked at; copied into once the whole content is flushed
//   beside it. Its new length is reserved first (Linux's fallocate) and the part past its old
//   end written before the rest, so that a full disk fails the rewrite before it overwrites an
//   old byte and leaves the file as it was; where the file system cannot reserve, and where an
//   overwritten block takes new space (copy-on-write file systems), a failure during the
//   overwrite leaves it incomplete, and the message says so. One in removing the temporary file
//   after the copy says that the new content is in place. In any other folder the rename
//   replaces it, and its other names keep the old content: they may be another user's, made to
//   have the copy write to their file.
// - Each signal whose default ends the process and that can be caught (files/signal_trap.hpp),
//   arriving while the temporary file exists, removes it and then ends the process as the
//   signal would have (those ignored or caught are left alone); during the in-place copy and
//   the rename they wait for its end, but for a fault that really happens and the process's
//   own abort. SIGKILL cannot be caught: it leaves the temporary file.
// - Any failure takes the temporary file away and leaves the old file as it was (but for the
//   in-place copy above). A file-size limit (RLIMIT_FSIZE) is one such failure, "File too
//   large", as a full disk is: SIGXFSZ does not end the process meanwhile. Not reentrant: one
//   replace at a time in the process.
void replace_file(const std::string& path, const std::function<void(OpenFile)>& write_content);

}  // namespace cuewright
