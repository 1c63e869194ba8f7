#!/usr/bin/python3
"""The five processes busiest on CPU over one second, with their owners, through the C API of
libtessary-client by ctypes. Admitted only when run by a signed launcher (launcher.c)."""
import ctypes
import pwd
import sys
import time

HAS_OWNER, HAS_CPU = 1 << 0, 1 << 1


class Rate(ctypes.Structure):
    """struct tessary_rate; its first fields, in order (the library only ever appends)."""
    _fields_ = [("pid", ctypes.c_int32), ("owner_uid", ctypes.c_uint32), ("start_ns", ctypes.c_uint64),
                ("name", ctypes.c_char_p), ("executable_name", ctypes.c_char_p),
                ("cpu_percent", ctypes.c_double), ("footprint_bytes", ctypes.c_uint64),
                ("disk_bytes_per_second", ctypes.c_double), ("gpu_milliseconds_per_second", ctypes.c_double),
                ("present", ctypes.c_uint32)]


lib = ctypes.CDLL("libtessary-client.so.1")
handle = ctypes.c_void_p
for name, result, arguments in [
        ("tessary_error_message", ctypes.c_char_p, [handle]),
        ("tessary_error_free", None, [handle]),
        ("tessary_connect", handle, [ctypes.c_int, ctypes.POINTER(handle)]),
        ("tessary_disconnect", None, [handle]),
        ("tessary_get_counters", handle, [handle, ctypes.c_int, ctypes.POINTER(handle)]),
        ("tessary_counters_free", None, [handle]),
        ("tessary_compute_rates", handle, [handle, handle, ctypes.POINTER(handle)]),
        ("tessary_rates_count", ctypes.c_size_t, [handle]),
        ("tessary_rates_get", ctypes.POINTER(Rate), [handle, ctypes.c_size_t]),
        ("tessary_rates_free", None, [handle])]:
    function = getattr(lib, name)
    function.restype, function.argtypes = result, arguments


class TessaryError(Exception):
    pass


def check(error):
    """Raises the library's error, with its sentence, and frees it."""
    if error:
        message = lib.tessary_error_message(error).decode()
        lib.tessary_error_free(error)
        raise TessaryError(message)


def owner(rate):
    if not rate.present & HAS_OWNER:
        return "?"
    try:
        return pwd.getpwuid(rate.owner_uid).pw_name
    except KeyError:
        return str(rate.owner_uid)


def main():
    client, first, second, rates = handle(), handle(), handle(), handle()
    try:
        check(lib.tessary_connect(0, ctypes.byref(client)))
        check(lib.tessary_get_counters(client, 0, ctypes.byref(first)))
        time.sleep(1)
        check(lib.tessary_get_counters(client, 0, ctypes.byref(second)))
        check(lib.tessary_compute_rates(first, second, ctypes.byref(rates)))
        found = [lib.tessary_rates_get(rates, i).contents for i in range(lib.tessary_rates_count(rates))]
        found.sort(key=lambda rate: rate.cpu_percent if rate.present & HAS_CPU else -1, reverse=True)
        print(f"{'PID':>7} {'USER':<12} {'CPU%':>6} {'FOOTPRINT':>12}  NAME")
        for rate in found[:5]:
            # Names are chosen by whoever runs the process: control characters (a newline,
            # an escape sequence) are written as "?" so that a name cannot move the terminal.
            name = "".join("?" if ord(c) < 0x20 or ord(c) == 0x7F else c
                           for c in (rate.executable_name or rate.name).decode(errors="replace"))
            print(f"{rate.pid:>7} {owner(rate):<12} {rate.cpu_percent:>6.1f} {rate.footprint_bytes:>12}  {name}")
    except TessaryError as error:
        print(f"top_processes: {error}", file=sys.stderr)
        return 1
    finally:
        lib.tessary_rates_free(rates)
        lib.tessary_counters_free(first)
        lib.tessary_counters_free(second)
        lib.tessary_disconnect(client)
    return 0


if __name__ == "__main__":
    sys.exit(main())
