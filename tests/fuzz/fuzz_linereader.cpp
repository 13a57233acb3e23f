#include "FormFields.h"
#include "LineReader.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

// Feeds the input's bytes to LineReader as line mode does and ends a line at each line feed, now and
// then with the handle of another trigger or in polled mode. The decoded text is checked against the
// rule for what a line may show, worked out from the characters the reader should have stored.
namespace {

constexpr std::size_t KeptPerLine = 29;

[[noreturn]] void fail(const std::string &what, const std::vector<std::uint8_t> &line)
{
    std::string shown;
    for (const std::uint8_t c : line)
        shown += static_cast<char>(c);
    std::fprintf(stderr, "fuzz_linereader: %s\n  stored line: \"%s\"\n", what.c_str(), shown.c_str());
    std::abort();
}

bool isHexDigit(std::uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// What the Dallas panel must show for a line ended by the line trigger in line mode.
std::optional<std::string> shownFor(const std::vector<std::uint8_t> &line)
{
    if (line.size() < 10) {
        if (line.size() >= 3 && line[0] == 'O' && line[1] == 'U' && line[2] == 'T')
            return "OUT";
        return std::nullopt;
    }
    if (line.size() < 16)
        return std::nullopt;
    std::string key;
    for (std::size_t i = 0; i < 16; ++i) {
        if (!isHexDigit(line[i]))
            return std::nullopt;
        key += static_cast<char>(line[i] >= 'a' ? line[i] - ('a' - 'A') : line[i]);
    }
    return key + "OUT";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    FormFields f;
    // Now and then no line trigger is registered, and no handle is the line trigger's.
    f.LineTrigger = in.ConsumeIntegralInRange(0, 15) == 0 ? 0 : in.ConsumeIntegralInRange<std::uint16_t>(2, 0xFFFF);
    std::vector<std::uint8_t> stored; // the characters the reader should hold for the current line

    while (in.remaining_bytes() > 0) {
        std::uint8_t c = 0;
        in.ConsumeData(&c, 1);
        if (c == '\n') {
            // How this line ends comes from the input's tail, so the line bytes stay contiguous.
            const auto how = in.ConsumeIntegral<std::uint8_t>();
            std::uint16_t handle = static_cast<std::uint16_t>(f.LineTrigger);
            if ((how & 7) == 1 || f.LineTrigger == 0) {
                do
                    handle = in.ConsumeIntegralInRange<std::uint16_t>(2, 0xFFFF);
                while (handle == f.LineTrigger && in.remaining_bytes() > 0);
            }
            f.Polling = (how & 7) == 2 ? static_cast<std::uint8_t>(how | 1) : FlagOff;
            const bool lineTrigger = handle == f.LineTrigger;
            const auto shown = LineReader::endLine(f, handle);
            const auto want = lineTrigger && f.Polling == FlagOff ? shownFor(stored) : std::nullopt;
            if (shown != want)
                fail("line shows \"" + shown.value_or("(nothing)") + "\", expected \"" + want.value_or("(nothing)") +
                         "\" (handle " + std::to_string(handle) + ", line trigger " + std::to_string(f.LineTrigger) +
                         ", Polling " + std::to_string(f.Polling) + ")",
                     stored);
            if (f.RxLen != 0)
                fail("RxLen " + std::to_string(f.RxLen) + " after the line ended", stored);
            stored.clear();
        }
        LineReader::takeChar(f, c);
        if (c > ' ' && stored.size() < KeptPerLine)
            stored.push_back(c);
        if (f.RxLen > KeptPerLine || f.RxLen != stored.size() ||
            !std::equal(stored.begin(), stored.end(), f.RxBuf.begin()))
            fail("RxLen " + std::to_string(f.RxLen) + " or RxBuf does not hold the line", stored);
    }
    return 0;
}
