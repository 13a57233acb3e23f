#include "FormFields.h"
#include "LockProtocol.h"
#include "PolledReader.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

// Interleaves requests, entries to polled mode, radix changes and received bytes as the input says,
// and checks each answer the reader shows against the frame it should have assembled since the last
// request or entry: shown exactly at its tenth byte when the check byte fits, in the chosen radix, on
// the panel of the key kind asked for.
namespace {

using namespace LockProtocol;

[[noreturn]] void fail(const std::string &what, const std::vector<std::uint8_t> &frame)
{
    std::string bytes;
    for (const std::uint8_t b : frame) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", b);
        bytes += hex;
    }
    std::fprintf(stderr, "fuzz_polledreader: %s\n  bytes since the request:%s\n", what.c_str(), bytes.c_str());
    std::abort();
}

std::string rendered(const std::vector<std::uint8_t> &frame, bool hex)
{
    std::string text;
    char piece[32];
    if (hex) {
        for (std::size_t i = KeyFirst; i < KeyFirst + KeyLength; ++i) {
            std::snprintf(piece, sizeof piece, i == KeyFirst ? "%02X" : " %02X", frame[i]);
            text += piece;
        }
        return text;
    }
    std::uint64_t value = 0;
    for (std::size_t i = KeyFirst; i < KeyFirst + KeyLength; ++i)
        value = value * 256 + frame[i];
    std::snprintf(piece, sizeof piece, "%" PRIu64, value);
    return piece;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    FormFields f;
    f.PollChar = DallasRequest; // as the window starts
    f.Polling = FlagOn;
    std::vector<std::uint8_t> frame; // every byte received since the last request or entry

    // Steps come from the input's tail, received bytes from its front.
    while (in.remaining_bytes() > 0) {
        const auto step = in.ConsumeIntegral<std::uint8_t>();
        switch (step & 7) {
        case 0: {
            const std::uint8_t before = f.PollChar;
            const std::uint8_t sent = PolledReader::nextRequest(f);
            if (sent != (before == DallasRequest ? OrveloRequest : DallasRequest) || sent != f.PollChar)
                fail("request '" + std::string(1, static_cast<char>(sent)) + "' after '" +
                         std::string(1, static_cast<char>(before)) + "'",
                     frame);
            frame.clear();
            break;
        }
        case 1:
            PolledReader::startAnswer(f);
            frame.clear();
            break;
        case 2:
            // Any value other than 0 means hexadecimal, not only the 0xFF the menu writes.
            f.HexMode = static_cast<std::uint8_t>(step >> 3 == 0 ? 0 : step >> 3 == 1 ? FlagOn : step);
            break;
        default:
            for (std::size_t n = 1 + (step >> 3) % 12; n > 0 && in.remaining_bytes() > 0; --n) {
                std::uint8_t b = 0;
                in.ConsumeData(&b, 1);
                frame.push_back(b);
                const auto shown = PolledReader::takeByte(f, b);
                const bool complete = frame.size() == AnswerLength && checkPasses(frame);
                if (shown.has_value() != complete)
                    fail(std::string(shown ? "shown" : "nothing shown") + " at byte " + std::to_string(frame.size()),
                         frame);
                if (shown) {
                    const std::string want = rendered(frame, f.HexMode != FlagOff);
                    if (shown->text != want)
                        fail("shown \"" + shown->text + "\", expected \"" + want + "\"", frame);
                    if ((shown->panel == PolledReader::Panel::Orvelo) != (f.PollChar == OrveloRequest))
                        fail("shown on the wrong panel after request '" +
                                 std::string(1, static_cast<char>(f.PollChar)) + "'",
                             frame);
                }
                if (f.RxLen > AnswerLength || f.RxLen != std::min(frame.size(), AnswerLength))
                    fail("RxLen " + std::to_string(f.RxLen), frame);
            }
            break;
        }
    }
    return 0;
}
