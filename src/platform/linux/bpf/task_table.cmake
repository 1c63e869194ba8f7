# The kernel task-table program: compiled with Debian's clang for the BPF target against a
# vmlinux.h that bpftool dumps from the build machine's kernel BTF (CO-RE relocates every
# field at load, so the object runs on any kernel with BTF), then embedded in the daemon as
# a bpftool skeleton. Without clang, bpftool, libbpf or BTF on the build machine the program
# is left out and the process accounting reads procfs only (TESSARY_BPF=OFF).
find_program(TESSARY_BPFTOOL bpftool PATHS /usr/sbin /sbin)
find_program(TESSARY_BPF_CLANG NAMES clang clang-14)
pkg_check_modules(LIBBPF IMPORTED_TARGET libbpf)
set(bpf_default OFF)
if(TESSARY_BPFTOOL AND TESSARY_BPF_CLANG AND LIBBPF_FOUND AND EXISTS /sys/kernel/btf/vmlinux)
  set(bpf_default ON)
endif()
option(TESSARY_BPF "Build the kernel task-table process source" ${bpf_default})

if(TESSARY_BPF)
  set(bpf_source ${CMAKE_CURRENT_LIST_DIR}/task_table.bpf.c)
  set(bpf_dir ${CMAKE_CURRENT_BINARY_DIR}/bpf)
  file(MAKE_DIRECTORY ${bpf_dir})
  add_custom_command(OUTPUT ${bpf_dir}/vmlinux.h
    COMMAND ${TESSARY_BPFTOOL} btf dump file /sys/kernel/btf/vmlinux format c > ${bpf_dir}/vmlinux.h
    COMMENT "Dumping the kernel's BTF as vmlinux.h" VERBATIM)
  add_custom_command(OUTPUT ${bpf_dir}/task_table.bpf.o
    COMMAND ${TESSARY_BPF_CLANG} -g -O2 -target bpf -D__TARGET_ARCH_x86 -Wall -Werror
            -I${bpf_dir} -I/usr/include/${CMAKE_LIBRARY_ARCHITECTURE}
            -c ${bpf_source} -o ${bpf_dir}/task_table.bpf.o
    DEPENDS ${bpf_source} ${bpf_dir}/vmlinux.h ${CMAKE_CURRENT_LIST_DIR}/../bpf_task_records.h
    COMMENT "Compiling the task-table BPF program" VERBATIM)
  add_custom_command(OUTPUT ${bpf_dir}/task_table.skel.h
    COMMAND ${TESSARY_BPFTOOL} gen skeleton ${bpf_dir}/task_table.bpf.o name task_table > ${bpf_dir}/task_table.skel.h
    DEPENDS ${bpf_dir}/task_table.bpf.o
    COMMENT "Embedding the task-table BPF program" VERBATIM)
  add_custom_target(tessary_task_table_skeleton DEPENDS ${bpf_dir}/task_table.skel.h)
  add_dependencies(tessary_platform_linux tessary_task_table_skeleton)
  target_include_directories(tessary_platform_linux SYSTEM PRIVATE ${bpf_dir})
  target_link_libraries(tessary_platform_linux PUBLIC PkgConfig::LIBBPF)
  target_compile_definitions(tessary_platform_linux PRIVATE TESSARY_HAVE_BPF=1)
endif()
