// Linked into every GoogleTest executable of the suite: a case that skips
// appends "<ctest name> skipped: <its message>" to LARKPOST_TEST_SKIPPED,
// which ctest prints after its summary (CTestCustom.cmake), where it shows
// only "(Skipped)" itself. The ctest name is the case's with the prefix its
// tests were given (LARKPOST_TEST_PREFIX in the case's environment, set by
// the CMakeLists that gave it), less gtest's "  # GetParam() = ..." tail.
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#ifndef LARKPOST_TEST_SKIPPED
#error "LARKPOST_TEST_SKIPPED must name the file of skipped cases"
#endif

namespace {

class SkipNote : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& info) override {
        const ::testing::TestResult* result = info.result();
        if (!result->Skipped()) return;
        std::string why;
        for (int i = 0; i < result->total_part_count(); i++) {
            const ::testing::TestPartResult& part = result->GetTestPartResult(i);
            if (part.skipped()) why = part.message();
        }
        for (char& c : why)
            if (c == '\n') c = ' ';
        const char* prefix = std::getenv("LARKPOST_TEST_PREFIX");
        std::ofstream(LARKPOST_TEST_SKIPPED, std::ios::app)
            << (prefix != nullptr ? prefix : "") << info.test_suite_name() << "." << info.name()
            << " skipped: " << (why.empty() ? "no reason given" : why) << "\n";
    }
};

// Registered before main() runs the cases; gtest owns the listener.
const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipNote);
    return true;
}();

}  // namespace
