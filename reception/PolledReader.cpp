#include "PolledReader.h"

namespace PolledReader {

namespace {

constexpr std::size_t KeyFirst = 1;
constexpr std::size_t KeyBytes = 6;
constexpr std::size_t CheckByte = 8;

bool checkPasses(const FormFields &f)
{
    std::uint8_t x = 0;
    for (std::size_t i = 1; i < CheckByte; ++i)
        x ^= f.RxBuf[i];
    return x == f.RxBuf[CheckByte];
}

} // namespace

std::uint8_t nextRequest(FormFields &f)
{
    f.PollChar = f.PollChar == '1' ? '9' : '1';
    startAnswer(f);
    return f.PollChar;
}

void startAnswer(FormFields &f)
{
    f.RxLen = 0;
}

std::optional<Shown> takeByte(FormFields &f, std::uint8_t c)
{
    if (f.RxLen >= AnswerLength)
        return std::nullopt;
    f.RxBuf[f.RxLen++] = c;
    if (f.RxLen < AnswerLength || !checkPasses(f))
        return std::nullopt;
    return Shown{f.PollChar == '9' ? Panel::Orvelo : Panel::Dallas, renderKey(f)};
}

std::string renderKey(const FormFields &f)
{
    if (f.HexMode != FlagOff) {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string text;
        for (std::size_t i = 0; i < KeyBytes; ++i) {
            const std::uint8_t b = f.RxBuf[KeyFirst + i];
            if (i > 0)
                text += ' ';
            text += digits[b >> 4];
            text += digits[b & 0x0F];
        }
        return text;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < KeyBytes; ++i)
        value = value << 8 | f.RxBuf[KeyFirst + i];
    return std::to_string(value);
}

} // namespace PolledReader
