// A fixture whose queue directory out/ is a small tmpfs (root only; skipped
// otherwise), for the cases of a full disk.
#ifndef LARKPOST_TESTS_SMALL_OUT_H
#define LARKPOST_TESTS_SMALL_OUT_H

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "site.h"

namespace lp {

class SmallOutTest : public SiteTest {
protected:
    std::string out = homePath("out");
    bool mounted = false;

    void SetUp() override {
        ::umount2(out.c_str(), MNT_DETACH);  // left over by an aborted run
        SiteTest::SetUp();
        if (!runningAsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
        if (::mount("tmpfs", out.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0777") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs on " << out << ": " << std::strerror(errno);
        mounted = true;
    }
    void TearDown() override {
        SiteTest::TearDown();
        if (mounted) ::umount2(out.c_str(), MNT_DETACH);
    }

    // Fills the file system to its last byte.
    void fill() {
        const int fd = ::open((out + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        int blocks = 0;
        while (blocks < 1000 && ::write(fd, block.data(), block.size()) > 0) blocks++;
        while (blocks < 2000 && ::write(fd, "f", 1) > 0) blocks++;
        ::close(fd);
        ASSERT_LT(blocks, 1000) << "the tmpfs did not fill";
    }
};

}  // namespace lp

#endif
