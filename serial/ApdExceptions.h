#pragma once

#include <stdexcept>
#include <string>

// Failures of the serial port component. Every one carries a fixed English message that reaches the
// user unchanged in the error box, so the texts are part of the component's interface.
class EAPDException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EBadId : public EAPDException {
public:
    EBadId() : EAPDException("ie_BadId - Specified comport doesn't exist") {}
};

class EAlreadyOpen : public EAPDException {
public:
    EAlreadyOpen() : EAPDException("ie_Open - device already open") {}
};

class ECommNotOpen : public EAPDException {
public:
    ECommNotOpen() : EAPDException("ie_NOpen - device not open") {}
};

class ETriggerTooLong : public EAPDException {
public:
    ETriggerTooLong() : EAPDException("Data trigger too long") {}
};

class ETooManyTriggers : public EAPDException {
public:
    ETooManyTriggers() : EAPDException("Too many triggers") {}
};

class EBadTriggerHandle : public EAPDException {
public:
    EBadTriggerHandle() : EAPDException("Bad trigger handle") {}
};

class EBufferIsEmpty : public EAPDException {
public:
    EBufferIsEmpty() : EAPDException("Buffer is empty") {}
};

class EOutputBufferTooSmall : public EAPDException {
public:
    EOutputBufferTooSmall() : EAPDException("Output buffer too small for block") {}
};

// A settings file that is there but cannot be read. It may well name the port's device, so the
// built-in device is not taken in its place.
class EBadSettings : public EAPDException {
public:
    EBadSettings(const std::string &file, const std::string &cause)
        : EAPDException("Settings file " + file + " cannot be read: " + cause)
    {
    }
    // A file read whole that holds keys the program does not know: a misspelt port, most likely.
    static EBadSettings unknownKeys(const std::string &file, const std::string &keys)
    {
        return EBadSettings("Settings file " + file + " has keys the program does not know: " + keys);
    }
    // The file that named the port's device in this run names none now: caught in the middle of a
    // rewrite, most likely, and the built-in device is not what it will name.
    static EBadSettings keyGone(const std::string &file, const std::string &key)
    {
        return EBadSettings("Settings file " + file + " named the device with " + key + " and names none now");
    }

private:
    explicit EBadSettings(const std::string &message) : EAPDException(message) {}
};

// A lock file whose process has ended and that this user may not remove (another user's, in the sticky
// lock folder): nothing holds the port, and only an administrator can free it.
class EStaleLock : public EAPDException {
public:
    EStaleLock(const std::string &file, const std::string &user, long pid)
        : EAPDException("Lock file " + file + " of user " + user + " is stale: its process " + std::to_string(pid) +
                        " has ended. An administrator must remove it")
    {
    }
};

// An error the operating system describes itself. The text is the system's own, so the user learns
// the real cause.
class EInOutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
