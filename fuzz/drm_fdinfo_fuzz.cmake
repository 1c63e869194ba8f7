tessary_add_fuzzer(NAME drm_fdinfo SOURCES drm_fdinfo_fuzz.cpp LIBS tessary_system)
