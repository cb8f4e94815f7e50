// Linked into the tests and fuzz targets that unpack random damaged payloads:
// such a payload announces a container of billions of elements, which
// msgpack-c reserves at once. Under AddressSanitizer that allocation must fail
// as it does without it (null, then the unpacker's error), not abort the
// run; refused outright above 512 MiB, it costs nothing, where mapping it and
// writing its shadow would take a second a gigabyte.
#ifdef RECDUMP_SANITIZED
extern "C" __attribute__((used)) const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=512";
}
#endif
