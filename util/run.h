// One delivery run over the queue (run.cpp).
#ifndef LARKPOST_UTIL_RUN_H
#define LARKPOST_UTIL_RUN_H

void sendMail();

#endif
