// The queue's listing, larkpost -q (listing.cpp).
#ifndef LARKPOST_UTIL_LISTING_H
#define LARKPOST_UTIL_LISTING_H

// Lists the index on stdout (a pending batch and failures said on stderr); returns nothing.
void listQueue();

#endif
