// Text conversion between UTF-8 and wide (UTF-32) form.
//
// A narrow text is a zero-terminated byte string, normally UTF-8. A wide
// text is a zero-terminated array of 32-bit code points (wchar_t, which is
// 32 bits on every platform this program runs on). An owned text pointer is
// null, the shared empty text (never freed) or a heap block from malloc.
//
// Decoding never fails: invalid bytes are skipped one at a time, a complete
// sequence always consumes its bytes and its value is kept only when it lies
// between 1 and 0x10FFFF. Overlong forms of other values and surrogates are
// accepted as they decode. A zero byte ends the text. Encoding skips code
// points above 0x10FFFF and always zero-terminates the output.
//
// Thread safety: all functions are safe to call concurrently on distinct
// texts. AssignWide's fallback uses the C library's current locale.
#ifndef SENTAUR_SUPPORT_TEXT_H_
#define SENTAUR_SUPPORT_TEXT_H_

#include <cstddef>
#include <cstdint>

static_assert(sizeof(wchar_t) == 4, "wide texts are arrays of 32-bit code points");

// The shared empty texts. Routines that replace an owned text never free them.
extern const char kEmptyText[1];
extern const wchar_t kEmptyWide[1];

// The shared empty texts as owned-text pointer values.
inline char* SharedEmptyText() { return const_cast<char*>(kEmptyText); }
inline wchar_t* SharedEmptyWide() { return const_cast<wchar_t*>(kEmptyWide); }

// Frees an owned text unless it is null or the shared empty text; sets it to null.
void FreeText(char** text);
void FreeWide(wchar_t** text);

// Number of code points the text decodes to (invalid bytes do not count).
// Null counts 0.
size_t Utf8CodePointCount(const char* text);
// The same, reading at most byteLimit bytes. A sequence that would cross the
// limit ends the count; a lead byte followed within the limit by a byte that
// cannot continue it is skipped as anywhere else. So a byteLimit equal to
// the text's length gives the same result as reading to the zero byte.
size_t Utf8CodePointCount(const char* text, size_t byteLimit);

// Decodes text into out, which holds capacity code points including the
// terminator; stops when out is full. Returns the number of code points
// stored (without the terminator). A null text gives the empty text.
// REQUIRES: capacity >= 1 (with 0 nothing is written and 0 returned).
size_t Utf8ToWide(wchar_t* out, size_t capacity, const char* text);
// The same, reading at most byteLimit bytes, with the limit rule of
// Utf8CodePointCount.
size_t Utf8ToWide(wchar_t* out, size_t capacity, const char* text, size_t byteLimit);

// UTF-8 size in bytes of the first count code points of wide (stopping early
// at its terminator); code points above 0x10FFFF count 0.
size_t Utf8ByteLength(const wchar_t* wide, size_t count);

// Encodes wide into out of capacity bytes including the terminator; stops
// before the first character that does not fit whole. Returns the number of
// bytes stored (without the terminator). REQUIRES: capacity >= 1.
size_t WideToUtf8(char* out, size_t capacity, const wchar_t* wide);
// The same for at most count code points of wide.
size_t WideToUtf8(char* out, size_t capacity, const wchar_t* wide, size_t count);

// Replaces the owned wide text *wide by the conversion of text: pure ASCII is
// widened byte by byte, valid UTF-8 is decoded, anything else goes through the
// current locale's mbrtowc, skipping bytes it cannot convert. A null or empty
// text, or a conversion that yields nothing, leaves the shared empty text.
void AssignWide(wchar_t** wide, const char* text);

#endif  // SENTAUR_SUPPORT_TEXT_H_
