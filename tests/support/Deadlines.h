#pragma once

#include <QTest>

// How long the tests wait for what should happen. Each deadline is generous for a quiet machine and is
// stretched by a factor: TEST_TIME_SCALE where it is set (a positive number, which a machine known to
// be slower sets), else the machine's load per CPU the test may use, when above 1 (Linux). A wait ends
// as soon as its condition holds, so a long deadline costs nothing where all is well.
namespace Deadlines {

// The given deadline in milliseconds, stretched by the factor.
int scaled(int milliseconds);

} // namespace Deadlines

// Qt Test's waits on a condition, with stretched deadlines (5 s unless given).
#define TRY_VERIFY_WITHIN(expr, ms) QTRY_VERIFY_WITH_TIMEOUT(expr, Deadlines::scaled(ms))
#define TRY_VERIFY2_WITHIN(expr, text, ms) QTRY_VERIFY2_WITH_TIMEOUT(expr, text, Deadlines::scaled(ms))
#define TRY_COMPARE_WITHIN(expr, expected, ms) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, Deadlines::scaled(ms))
#define TRY_VERIFY(expr) TRY_VERIFY_WITHIN(expr, 5000)
#define TRY_VERIFY2(expr, text) TRY_VERIFY2_WITHIN(expr, text, 5000)
#define TRY_COMPARE(expr, expected) TRY_COMPARE_WITHIN(expr, expected, 5000)
