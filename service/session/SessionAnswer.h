#pragma once
// The answer map of a request that ends in an error: the dispatcher and the
// adapter loader both start it again empty, so that an error answer carries
// its "result" alone (a "SessionID" made earlier in the request is not sent).

struct JsonMap;

// Frees *answer with all it holds and puts a new empty map in its place; null
// (after the allocation-failure lines) when memory fails. site is a number
// that tells the call sites apart in the log. A null answer pointer only logs.
void resetAnswer(JsonMap** answer, int site) noexcept;

// For a value the answer must carry: when stored is false (the map could not
// take it, which only memory failure causes), the answer starts again with
// result 61001 alone, so that a page is never told of a success without its
// data, nor given an answer without a result. Nothing happens when stored.
void failIncompleteAnswer(bool stored, JsonMap** answer) noexcept;
