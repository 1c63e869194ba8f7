tessary_add_fuzzer(NAME wire_frames SOURCES wire_frames_fuzz.cpp LIBS tessary_platform)
