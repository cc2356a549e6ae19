// One delivery run over the queue (run.cpp).
#ifndef LARKPOST_UTIL_RUN_H
#define LARKPOST_UTIL_RUN_H

// One run over the queue, every line said and everything it took released; returns nothing.
void sendMail();

#endif
