// Whether a file's data has its place on the disk yet, read from the file
// system's extent map (FIEMAP). Data written and not yet written back lies
// in blocks the file system has not allocated (delayed allocation: ext4,
// XFS, btrfs), flagged FIEMAP_EXTENT_DELALLOC, until it is synced or the
// kernel writes it back on its own, seconds to minutes later
// (vm.dirty_expire_centisecs). A file just written that shows no such block
// was synced.
#ifndef LARKPOST_TESTS_ON_DISK_H
#define LARKPOST_TESTS_ON_DISK_H

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace lp {

enum class Placement { OnDisk, Delayed, Unknown };

inline const char* placementName(Placement p) {
    return p == Placement::OnDisk ? "on the disk" : p == Placement::Delayed ? "not yet on the disk" : "unknown";
}

inline void PrintTo(Placement p, std::ostream* os) { *os << placementName(p); }

inline Placement placement(const std::string& path) {
    constexpr unsigned kExtents = 64;  // the small files here have one or two
    std::vector<char> buf(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buf.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_extent_count = kExtents;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Placement::Unknown;
    const int r = ::ioctl(fd, FS_IOC_FIEMAP, map);
    ::close(fd);
    if (r < 0) return Placement::Unknown;
    for (unsigned i = 0; i < map->fm_mapped_extents; i++) {
        if ((map->fm_extents[i].fe_flags & (FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN)) != 0)
            return Placement::Delayed;
    }
    return Placement::OnDisk;
}

// Empty when a file just written in dir shows that it is not yet on the
// disk, else why the tests cannot tell a synced file from another there
// (tmpfs, ext4 mounted nodelalloc, a file system without FIEMAP).
inline std::string unsyncedDataUnseen(const std::string& dir) {
    const std::string probe = dir + "/.placement-probe";
    writeFile(probe, "probe\n");
    const Placement p = placement(probe);
    ::unlink(probe.c_str());
    if (p == Placement::Delayed) return "";
    return dir + ": a file just written is " + placementName(p) + ": no way to see a sync";
}

}  // namespace lp

#endif
