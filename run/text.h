#pragma once
// Text helpers of the run: fixed positions, numeric values and their
// decimal texts, as the listing and the clock texts need them.

#include "platform/platform_services.h"
#include "run/run_state.h"

namespace kestra {

// Up to length characters from the 1-based position start; fewer, or none, past the end.
Text mid(const Text& text, int start, int length);
// The first count characters (all of a shorter text).
Text left(const Text& text, int count);
// The last count characters (all of a shorter text).
Text right(const Text& text, int count);
// The characters of a listing field, fewer when the line is shorter.
Text field(const Text& line, ListingLine::Field field);
// A listed file as DOS names it: the name column without its trailing blanks, a dot, the extension column likewise.
Text shownName(const Text& line);
// The 1-based position of the first occurrence of needle in text, 0 when absent; an empty needle is at 1.
int positionOf(const Text& text, const Text& needle);
// The numeric value of a text: leading blanks skipped, then a sign, digits with one decimal point and an exponent, blanks inside passed over; 0 without a leading number.
double numericValue(const Text& text);
// A blank (or "-") and at most 7 significant digits, no fraction for a whole number: 13 gives " 13".
Text decimalText(double value);

} // namespace kestra
