#pragma once

#include <stdexcept>
#include <string>
#include <utility>

// A failure's text in German, for the till's user: shown beside the English text, which stays exactly
// as it is, because the technician, the log and the documentation know every failure by it. Empty
// where there is no German form.
class GermanForm {
public:
    const std::string &german() const noexcept { return german_; }

protected:
    explicit GermanForm(std::string german) : german_(std::move(german)) {}

private:
    std::string german_;
};

// Failures of the serial port component. Every one carries a fixed English message that reaches the
// user unchanged in the error box, so the texts are part of the component's interface.
class EAPDException : public std::runtime_error, public GermanForm {
public:
    explicit EAPDException(const std::string &message, std::string german = {})
        : std::runtime_error(message), GermanForm(std::move(german))
    {
    }
};

class EBadId : public EAPDException {
public:
    EBadId() : EAPDException("ie_BadId - Specified comport doesn't exist", "Die angegebene Schnittstelle gibt es nicht")
    {
    }
};

class EAlreadyOpen : public EAPDException {
public:
    EAlreadyOpen() : EAPDException("ie_Open - device already open", "Die Schnittstelle ist schon geöffnet") {}
};

class ECommNotOpen : public EAPDException {
public:
    ECommNotOpen() : EAPDException("ie_NOpen - device not open", "Die Schnittstelle ist nicht geöffnet") {}
};

class ETriggerTooLong : public EAPDException {
public:
    ETriggerTooLong() : EAPDException("Data trigger too long", "Datenauslöser zu lang") {}
};

class EBadTriggerHandle : public EAPDException {
public:
    EBadTriggerHandle() : EAPDException("Bad trigger handle", "Ungültige Auslöserkennung") {}
};

class EBufferIsEmpty : public EAPDException {
public:
    EBufferIsEmpty() : EAPDException("Buffer is empty", "Der Puffer ist leer") {}
};

class EOutputBufferTooSmall : public EAPDException {
public:
    EOutputBufferTooSmall() : EAPDException("Output buffer too small for block", "Ausgabepuffer zu klein für den Block")
    {
    }
};

// An error the operating system describes itself. The text is the system's own, so the user learns
// the real cause.
class EInOutError : public std::runtime_error, public GermanForm {
public:
    explicit EInOutError(const std::string &message, std::string german = {})
        : std::runtime_error(message), GermanForm(std::move(german))
    {
    }
};
