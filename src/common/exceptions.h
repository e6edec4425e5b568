// The program's error exceptions. Each carries one constant message, returned by what().
#pragma once

#include <exception>

// Gives the program's errors a common base, so that a handler can catch one kind, all of them as
// BaseException, or these together with the library's as std::exception. The macro below stamps
// out the kinds, which differ only in type. The message is kept as a bare pointer and never copied
// or freed, so the text must outlive the exception; string literals do.
class BaseException : public std::exception {
public:
    explicit BaseException(const char *s) noexcept : m_s(s) {}
    const char *what() const noexcept override { return m_s; }

protected:
    const char *m_s;
};

// The definition ends without a semicolon, which each use supplies. The constructor is explicit,
// so a plain string never turns into an exception unnoticed.
#define CUBEYARD_EXCEPTION(name)                                                                             \
    class name : public BaseException {                                                                      \
    public:                                                                                                  \
        explicit name(const char *s) noexcept : BaseException(s) {}                                          \
    }

CUBEYARD_EXCEPTION(SettingNotFoundException);
CUBEYARD_EXCEPTION(SerializationError);
CUBEYARD_EXCEPTION(VersionMismatchException);
CUBEYARD_EXCEPTION(InvalidPositionException);
CUBEYARD_EXCEPTION(AlreadyExistsException);
CUBEYARD_EXCEPTION(ContainerFullException);
CUBEYARD_EXCEPTION(ProcessingLimitException);
CUBEYARD_EXCEPTION(FileNotGoodException);
CUBEYARD_EXCEPTION(InvalidFilenameException);
CUBEYARD_EXCEPTION(LoadError);
CUBEYARD_EXCEPTION(SocketException);
CUBEYARD_EXCEPTION(ResolveError);
CUBEYARD_EXCEPTION(SendFailedException);

namespace con {
CUBEYARD_EXCEPTION(ConnectionException);
CUBEYARD_EXCEPTION(PeerNotFoundException);
CUBEYARD_EXCEPTION(InvalidIncomingDataException);
CUBEYARD_EXCEPTION(NoIncomingDataException);
CUBEYARD_EXCEPTION(NotFoundException);
CUBEYARD_EXCEPTION(ProcessedSilentlyException);
} // namespace con

#undef CUBEYARD_EXCEPTION
