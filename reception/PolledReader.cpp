/*
 * Builds each polled answer byte by byte in the caller's FormFields. nextRequest has to run before
 * the answer's bytes arrive, because it empties the buffer and its PollChar later picks the panel.
 * takeByte renders the key once the frame is full and its check passes.
 */
#include "PolledReader.h"

#include "LockProtocol.h"

namespace PolledReader {

using namespace LockProtocol;

std::uint8_t nextRequest(FormFields &f)
{
    // Starting from 0, the requests run '1', '9', '1' and so on.
    f.PollChar = f.PollChar == DallasRequest ? OrveloRequest : DallasRequest;
    startAnswer(f);
    return f.PollChar;
}

void startAnswer(FormFields &f)
{
    f.RxLen = 0;
}

std::optional<Shown> takeByte(FormFields &f, std::uint8_t c)
{
    // A full frame, passed or failed, stays full until startAnswer.
    if (f.RxLen >= AnswerLength)
        return std::nullopt;
    f.RxBuf[f.RxLen++] = c;
    if (f.RxLen < AnswerLength || !checkPasses(f.RxBuf))
        return std::nullopt;
    return Shown{f.PollChar == OrveloRequest ? Panel::Orvelo : Panel::Dallas, renderKey(f)};
}

std::string renderKey(const FormFields &f)
{
    if (f.HexMode != FlagOff) {
        std::string text;
        for (std::size_t i = 0; i < KeyLength; ++i) {
            const std::uint8_t b = f.RxBuf[KeyFirst + i];
            if (i > 0)
                text += ' ';
            text += hexDigit(b >> 4);
            text += hexDigit(b);
        }
        return text;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < KeyLength; ++i)
        value = value << 8 | f.RxBuf[KeyFirst + i];
    return std::to_string(value);
}

} // namespace PolledReader
