// Linked into the tests that unpack random damaged payloads: such a payload
// announces a container of billions of elements, which msgpack-c reserves at
// once. Under AddressSanitizer that allocation must fail as it does without
// it (null, then the unpacker's error), not abort the test.
#ifdef RECDUMP_SANITIZED
extern "C" __attribute__((used)) const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif
