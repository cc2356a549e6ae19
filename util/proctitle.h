// The process title, written over the argument strings (proctitle.cpp).
#ifndef LARKPOST_UTIL_PROCTITLE_H
#define LARKPOST_UTIL_PROCTITLE_H

extern char** Argv;     // the argument vector as main received it
extern char* LastArgv;  // end of the writable title area
extern long TitleEnd;   // bytes the last title may have left: -1, the whole area

// Copies the environment away to free the title area (no copy: no titles); returns nothing.
void initsetproctitle(int argc, char** argv, char** envp);
// Writes the title over the argument strings (none: does nothing); returns nothing.
void setproctitle(const char* format, ...);

#endif
