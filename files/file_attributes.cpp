#include "files/file_attributes.hpp"

#include <sys/stat.h>

#if defined(__linux__)
#include <linux/limits.h>
#include <sys/xattr.h>
#elif defined(__APPLE__)
#include <copyfile.h>
#include <sys/acl.h>
#else
#error "file_attributes.cpp keeps a file's extended attributes on Linux and macOS only"
#endif

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "files/posix_file.hpp"

namespace cuewright {

namespace {

#if defined(__linux__)

// A descriptor's name in /proc/self/fd: an O_PATH descriptor takes no f*xattr call, its name
// there does, and reaches the file itself, not a link.
std::string descriptor_path(int descriptor) {
    return "/proc/self/fd/" + std::to_string(descriptor);
}

// The names in a list of attribute names: one after another, each ended by a NUL (a last one
// without it ends with the list).
std::vector<std::string> attribute_names(const std::vector<char>& list) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t length = strnlen(list.data() + at, list.size() - at);
        if (length > 0) {
            names.emplace_back(list.data() + at, length);
        }
        at += length + 1;
    }
    return names;
}

#endif

}  // namespace

#if defined(__linux__)

// No value or list of names is longer than the kernel's limits (XATTR_SIZE_MAX,
// XATTR_LIST_MAX), so one call reads each whole. An old file whose list cannot be read (no
// /proc, say) gives nothing, and the new file then keeps none of its own either.
void copy_attributes(int old, int to) {
    std::vector<char> list(XATTR_LIST_MAX);
    std::vector<char> value(XATTR_SIZE_MAX);
    const std::string source = descriptor_path(old);
    const ssize_t listed = old < 0 ? -1 : listxattr(source.c_str(), list.data(), list.size());
    list.resize(static_cast<std::size_t>(std::max<ssize_t>(listed, 0)));
    std::vector<std::string> copied;
    for (const std::string& name : attribute_names(list)) {
        const ssize_t size = getxattr(source.c_str(), name.c_str(), value.data(), value.size());
        if (size >= 0 &&
            fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(size), 0) == 0) {
            copied.push_back(name);
        }
    }
    list.resize(XATTR_LIST_MAX);
    const ssize_t got = flistxattr(to, list.data(), list.size());
    list.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    for (const std::string& name : attribute_names(list)) {
        if (std::find(copied.begin(), copied.end(), name) == copied.end()) {
            fremovexattr(to, name.c_str());
        }
    }
}

mode_t fresh_mode(int folder, int file) {
    std::vector<char> acl(XATTR_SIZE_MAX);
    const ssize_t size = getxattr(descriptor_path(folder).c_str(), "system.posix_acl_default",
                                  acl.data(), acl.size());
    struct stat status {};
    if (size > 0 &&
        fsetxattr(file, "system.posix_acl_access", acl.data(), static_cast<std::size_t>(size), 0) ==
            0 &&
        fstat(file, &status) == 0) {
        return status.st_mode & 0666;
    }
    return 0666 & ~current_umask();
}

#else  // __APPLE__

// The extended attributes (the Finder's tags and comments among them) and the ACL, by the
// system's own copy; as on Linux, what the process may not set is skipped. Without the old
// file, the new one gets no ACL entries: not those the folder would pass on either.
void copy_attributes(int old, int to) {
    if (old < 0 || fcopyfile(old, to, nullptr, COPYFILE_XATTR | COPYFILE_ACL) != 0) {
        acl_t none = acl_init(0);
        acl_set_fd(to, none);
        acl_free(none);
    }
}

mode_t fresh_mode(int /*folder*/, int /*file*/) {
    return 0666 & ~current_umask();
}

#endif

}  // namespace cuewright
