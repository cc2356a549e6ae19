// The queue's listing, larkpost -q (listing.cpp).
#ifndef LARKPOST_UTIL_LISTING_H
#define LARKPOST_UTIL_LISTING_H

void listQueue();

#endif
