tessary_add_fuzzer(NAME procfs_text SOURCES procfs_text_fuzz.cpp LIBS tessary_system)
