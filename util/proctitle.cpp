// The process title, as ps shows it: initsetproctitle() moves the
// environment aside so that the argument strings and the environment after
// them are one area to write the title into; setproctitle() writes it,
// cut to the area, clearing what the title before it left. Without the area
// (no arguments, or the copy failed) no title is shown and nothing changes.

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "proctitle.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): not in every unistd.h

char** Argv = nullptr;     // the argument vector as main received it
char* LastArgv = nullptr;  // end of the writable title area
long TitleEnd = -1;        // bytes the last title may have left: -1, the whole area

namespace {

const size_t TITLE_SIZE = 256;  // a title as formatted, before it is cut to the area

}  // namespace

void initsetproctitle(int argc, char** argv, char** envp)
{
    if (argc < 1 || argv == nullptr || argv[0] == nullptr)
        return;  // no argument strings: no title area
    int n = 0;
    while (envp != nullptr && envp[n] != nullptr)
        n++;
    char** copy = static_cast<char**>(malloc((static_cast<size_t>(n) + 1) * sizeof(char*)));
    if (copy == nullptr)
        return;
    for (int i = 0; i < n; i++) {
        copy[i] = strdup(envp[i]);
        if (copy[i] == nullptr) {
            while (i-- > 0)
                free(copy[i]);
            free(copy);
            return;  // keep the inherited environment and show no titles
        }
    }
    copy[n] = nullptr;
    environ = copy;
    Argv = argv;
    int last = 0;
    while (last + 1 < argc && argv[last + 1] != nullptr)
        last++;
    char* end = n > 0 ? envp[n - 1] : argv[last];
    LastArgv = end + strlen(end);
}

void setproctitle(const char* format, ...)
{
    if (Argv == nullptr)
        return;
    char title[TITLE_SIZE];
    va_list ap;
    va_start(ap, format);
    vsnprintf(title, sizeof title, format, ap);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(ap);

    long area = static_cast<long>(LastArgv - Argv[0]);
    long room = area - 2;
    size_t k = strlen(title);
    if (area <= 0)
        return;  // no area after all: write nothing
    if (room < 0)
        room = 0;
    if (k > static_cast<size_t>(room))
        k = static_cast<size_t>(room);
    // The first title clears the whole area (the arguments and the
    // environment were there); a later one only what the one before wrote.
    long used = TitleEnd < 0 || TitleEnd > area ? area : TitleEnd;
    memcpy(Argv[0], title, k);
    if (used > static_cast<long>(k))
        memset(Argv[0] + k, 0, static_cast<size_t>(used) - k);
    TitleEnd = static_cast<long>(k);
    Argv[1] = nullptr;
}
