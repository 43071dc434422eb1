// What a new file takes over from the one it replaces besides its bytes: extended attributes,
// the ACL among them, and what a fresh file's mode would be.
#pragma once

#include <sys/types.h>

namespace cuewright {

// Gives to (open for writing) the extended attributes of old (the old file held: an O_PATH
// descriptor on Linux, read through /proc/self/fd, so that a file the process may not read
// still gives them; on macOS open for reading, or -1 for none), its ACL
// (system.posix_acl_access) among them, and takes away every one that to has and that was not
// copied (the folder's default ACL, say). What cannot be read or set is not copied, so the new
// file never carries an attribute, nor an ACL entry, the old one lacked. Not every attribute
// is the process's to set or remove (trusted.*, security.capability without the right).
void copy_attributes(int old, int to);

// A fresh file's mode: 0666 less the umask or, in a folder with a default ACL (Linux), what a
// file made there with 0666 gets from it: file (made 0600 in folder) takes the default ACL
// whole, and then the mode it gives, less execution.
mode_t fresh_mode(int folder, int file);

}  // namespace cuewright
