// Who holds the flock on a file, as /proc/locks lists it: the daemon says
// "already running as pid N" from it, and larkpost-queue -w finds the
// daemon of a home from it, to wake it. The daemon's lock is on the home
// directory itself (util/main.cpp), so the holder of that lock is the
// daemon that sends the home's queue.
//
// Where /proc/locks cannot be read (a sandbox that hides it), the holder
// cannot be told, and these say 0.
#ifndef LARKPOST_LOCK_HOLDER_H
#define LARKPOST_LOCK_HOLDER_H

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The holder's pid in a line of /proc/locks ("1: FLOCK  ADVISORY  WRITE
// 1234 fe:00:5324910 0 EOF") when the lock is a flock on the file `file`
// ("fe:00:5324910"), else 0.
inline long holderIn(char* line, const char* file)
{
    const char* words[6] = {};
    char* save = nullptr;
    int n = 0;
    for (char* w = strtok_r(line, " \n", &save); w != nullptr && n < 6; w = strtok_r(nullptr, " \n", &save))
        words[n++] = w;
    if (n < 6 || strcmp(words[1], "FLOCK") != 0 || strcmp(words[5], file) != 0)
        return 0;
    char* end = nullptr;
    long pid = strtol(words[4], &end, 10);
    return end != words[4] && *end == '\0' ? pid : 0;
}

// One reading of /proc/locks for the holder of `file`; 0 when not found.
inline long holderListed(const char* file)
{
    FILE* locks = fopen("/proc/locks", "re");
    if (locks == nullptr)
        return 0;
    char line[256];
    long holder = 0;
    while (holder == 0 && fgets(line, sizeof line, locks) != nullptr)
        holder = holderIn(line, file);
    fclose(locks);
    return holder;
}

// Readings of /proc/locks before the holder counts as unknown: a list
// longer than a page comes in several reads, and a lock taken or dropped
// between them can move the holder's line past the one being read.
const int LOCK_LIST_READINGS = 5;

// The process that holds the flock on the file described by *st, from
// /proc/locks where there is one; 0 when it cannot be told.
inline long lockHolder(const struct stat* st)
{
    char file[64];
    snprintf(file, sizeof file, "%02x:%02x:%llu", major(st->st_dev), minor(st->st_dev),
             static_cast<unsigned long long>(st->st_ino));
    long holder = 0;
    for (int i = 0; i < LOCK_LIST_READINGS && holder == 0; i++)
        holder = holderListed(file);
    return holder;
}

#endif
