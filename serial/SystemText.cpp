#include "SystemText.h"

#include <QString>

#ifdef _WIN32
#include <windows.h>
#else
#include <QStringDecoder>

#include <clocale>
#include <cstring>
#include <langinfo.h>
#endif

#ifdef _WIN32
std::string systemText(int error)
{
    wchar_t *text = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                       nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    const QString message = QString::fromWCharArray(text, static_cast<qsizetype>(n)).trimmed();
    LocalFree(text);
    return message.toStdString();
}
#else
std::string systemText(int error)
{
    // The text in the program's locale (set by QCoreApplication), in that locale's code set.
    const locale_t current = ::duplocale(LC_GLOBAL_LOCALE);
    if (current == locale_t{})
        return std::strerror(error);
    std::string text = ::strerror_l(error, current);
    QStringDecoder decoder(::nl_langinfo_l(CODESET, current));
    ::freelocale(current);
    if (!decoder.isValid())
        return text; // a code set Qt does not know: ASCII, mostly
    const QString decoded = decoder(QByteArray::fromStdString(text));
    return decoder.hasError() ? text : decoded.toStdString();
}
#endif
