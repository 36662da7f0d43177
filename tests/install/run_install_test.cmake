# Installs the built library into a fresh prefix, builds the consumer program
# against the installed package and runs it.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... [-DLINK_FLAGS=...]
#         [-DGENERATOR=...] -P run_install_test.cmake
foreach(var BUILD_DIR WORK_DIR SOURCE_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_install_test: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
foreach(internal core/kernels.h core/file_io.h index/index_kernels.h index/hnsw_graph.h
                 index/binary_io.h index/mapped_array.h index/hnsw_index_format.h
                 storage/vector_store.h database/write_ahead_log.h)
  if(EXISTS "${prefix}/include/vdb/${internal}")
    message(FATAL_ERROR "the internal header ${internal} was installed")
  endif()
endforeach()

set(generator_args "")
if(DEFINED GENERATOR)
  set(generator_args -G "${GENERATOR}")
endif()
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/install/consumer" -B "${WORK_DIR}/build"
    ${generator_args} -DCMAKE_BUILD_TYPE=Release "-DCMAKE_PREFIX_PATH=${prefix}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
run("${WORK_DIR}/build/consumer" "${WORK_DIR}/db")
if(NOT last_output STREQUAL "ok\n")
  message(FATAL_ERROR "the consumer printed: ${last_output}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
