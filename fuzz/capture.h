// What the daemon's code prints, caught for the targets' checks: stdout and
// stderr go to memory while fn runs. Include after the daemon's headers.
#ifndef LARKPOST_FUZZ_CAPTURE_H
#define LARKPOST_FUZZ_CAPTURE_H

#include <cstdio>
#include <cstdlib>
#include <string>

template <typename Fn>
void captureOutput(Fn fn, std::string* out, std::string* err)
{
    char *o = nullptr, *e = nullptr;
    size_t oLen = 0, eLen = 0;
    FILE* saveOut = stdout;
    FILE* saveErr = stderr;
    stdout = open_memstream(&o, &oLen);
    stderr = open_memstream(&e, &eLen);
    fn();
    fclose(stdout);
    fclose(stderr);
    stdout = saveOut;
    stderr = saveErr;
    out->assign(o, oLen);
    err->assign(e, eLen);
    free(o);
    free(e);
}

#endif
