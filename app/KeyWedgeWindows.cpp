#include "KeyWedge.h"

#include "AppLog.h"

#include <utility>
#include <vector>

#include <windows.h>

// The typing on Windows: SendInput with the characters themselves (KEYEVENTF_UNICODE), which no keyboard
// layout changes, and Enter and Tab as their keys.

namespace {

// The integrity level of a process's token (SECURITY_MANDATORY_*_RID), or nothing where it cannot be
// read.
std::optional<DWORD> integrity(HANDLE process)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return std::nullopt;
    std::optional<DWORD> level;
    DWORD size = 0;
    GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
    std::vector<char> buffer(size);
    if (size != 0 && GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), size, &size)) {
        PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL *>(buffer.data())->Label.Sid;
        level = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1U);
    }
    CloseHandle(token);
    return level;
}

// Whether the process of the window that has the focus runs at a higher integrity level than this one
// (an administrator's): Windows drops what is sent to it, and SendInput need not say so.
bool focusAbove()
{
    DWORD id = 0;
    GetWindowThreadProcessId(GetForegroundWindow(), &id);
    HANDLE process = id == 0 ? nullptr : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (process == nullptr)
        return false;
    const std::optional<DWORD> theirs = integrity(process);
    CloseHandle(process);
    const std::optional<DWORD> ours = integrity(GetCurrentProcess());
    return theirs && ours && *theirs > *ours;
}

void add(std::vector<INPUT> &inputs, WORD key, WORD character)
{
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.wScan = character;
    input.ki.dwFlags = key == 0 ? KEYEVENTF_UNICODE : 0;
    inputs.push_back(input);
    input.ki.dwFlags |= KEYEVENTF_KEYUP;
    inputs.push_back(input);
}

} // namespace

std::optional<std::string> KeyWedge::open()
{
    return std::nullopt;
}

void KeyWedge::close() {}

bool KeyWedge::systemFocusIsOurs() const
{
    DWORD id = 0;
    GetWindowThreadProcessId(GetForegroundWindow(), &id);
    return id == GetCurrentProcessId();
}

void KeyWedge::press(const QString &text)
{
    std::vector<INPUT> inputs;
    for (const QChar c : text) {
        if (c == QLatin1Char('\n'))
            add(inputs, VK_RETURN, 0);
        else if (c == QLatin1Char('\t'))
            add(inputs, VK_TAB, 0);
        else
            add(inputs, 0, c.unicode()); // a character beyond 16 bits as its two halves, one by one
    }
    if (focusAbove()) {
        if (!std::exchange(refusedLogged_, true))
            qCWarning(lcKeyboard, "a key is not typed into a window that runs with higher rights than the reader "
                                  "(as administrator): Windows keeps keys from it");
        return;
    }
    const auto count = static_cast<UINT>(inputs.size());
    const UINT sent = SendInput(count, inputs.data(), sizeof(INPUT));
    if (sent < count && !std::exchange(refusedLogged_, true))
        qCWarning(lcKeyboard,
                  "Windows took %u of %u key events (error %lu): a window with higher rights may have "
                  "the focus",
                  sent, count, GetLastError());
}
