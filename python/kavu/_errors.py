"""Exceptions of the kavu module: one base class, and a subclass for each kind of failure."""
import builtins

from . import _enums


class Error(Exception):
    """A failed kavu call.

    Attributes:
        code: the status code (kavu.Status).
        name: the status code's C name, such as `"KAVU_ERR_CONNECT_FAIL"`.
        errstr: the error string the call recorded (empty when it recorded none).
        strerror: the fixed description text of the status code.
    """

    def __init__(self, code: int, errstr: str = "", message: str = "") -> None:
        from . import _kavu

        name, text = _kavu.status_name(int(code)), _kavu.strerror(int(code))
        super().__init__(message or f"{name}: {text}" + (f" ({errstr})" if errstr else ""))
        # Set after the base classes' __init__: OSError's (for ConnectionError and
        # TimeoutError) resets strerror.
        self.code = _enums.Status(code)
        self.name = name
        self.errstr = errstr
        self.strerror = text

    def __reduce__(self):
        return (from_status, (int(self.code), self.errstr, str(self)))


class ConnectionError(Error, builtins.ConnectionError):
    """The element could not be reached, or the session is closed (also a builtin ConnectionError)."""


class TimeoutError(Error, builtins.TimeoutError):
    """The call's deadline passed before the element answered (also a builtin TimeoutError)."""


class AuthenticationError(Error):
    """The element refused the session's credentials, or the caller is not allowed to trace."""


class InvalidArgument(Error, ValueError):
    """A value given to kavu, or the request it made, was refused (also a ValueError)."""


_CLASS_OF = {
    _enums.Status.ERR_CONNECT_FAIL: ConnectionError,
    _enums.Status.ERR_NOT_CONNECTED: ConnectionError,
    _enums.Status.ERR_IPC_FAILED: ConnectionError,
    _enums.Status.ERR_EAGAIN: TimeoutError,
    _enums.Status.ERR_AUTHEN_FAIL: AuthenticationError,
    _enums.Status.ERR_AAA_NO_AUTHOR_DATA: AuthenticationError,
    _enums.Status.ERR_BAD_ARGUMENT: InvalidArgument,
    _enums.Status.ERR_BAD_REQUEST: InvalidArgument,
    _enums.Status.ERR_EXCEEDS_RANGE: InvalidArgument,
}


def class_of(code: int) -> type:
    """The exception class of a status code.

    @param code a status code.

    @return the subclass of Error that kavu raises for it.
    """
    return _CLASS_OF.get(code, Error)


def from_status(code: int, errstr: str = "", message: str = "") -> Error:
    """The exception for a failed call.

    @param code the call's status code.
    @param errstr the error string it recorded.
    @param message the exception's text (default: the status name, its text and errstr).

    @return an instance of the class class_of() gives.
    """
    return class_of(code)(code, errstr, message)
