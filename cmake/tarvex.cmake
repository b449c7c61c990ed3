# One static library per subsystem folder: every .cpp in the folder, tests from tests/.
function(tarvex_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
    tarvex_compile_in_batches(${name} "${TARVEX_UNITY_SOURCES}")
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# The files of a target compiled in batches of `size` (0: each alone): GoogleTest's,
# the JSON library's and the standard library's templates are then generated once
# per batch instead of once per file, which is most of a sanitizer-built file's
# time. Test programs are (TARVEX_UNITY_TESTS), and product libraries in the test flavour
# (TARVEX_UNITY_SOURCES). The files of one target must therefore not define the
# same name at file scope (anonymous namespaces included), except the
# conventional ones below: give helpers names of their own or share them in a
# header. Each file still includes what it uses: other flavours compile it alone.
function(tarvex_compile_in_batches target size)
  if(size)
    # Written once the whole tree is read, so sources a folder adds later join the batches.
    cmake_language(EVAL CODE
                   "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL tarvex_write_batches [[${target}]] ${size})")
    # gcc takes every batched file for a header and warns of test fixtures whose
    # members use the file's anonymous namespace, as it never does for a file on its own.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# The batch files name their members relative to the source folder (CMake's own
# unity build writes absolute paths), so a clone elsewhere hashes the same text and
# gets the compiler cache's objects.
set(tarvex_file_local_names g_log g_logger kName Info)
function(tarvex_write_batches target size)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(members "")
  foreach(source ${sources})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${source} generated)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${source} ours)
    if(source MATCHES "\\.cpp$" AND ours AND NOT generated)
      list(APPEND members ${source})
    endif()
  endforeach()
  set(index 0)
  set(text "")
  list(LENGTH members count)
  foreach(member ${members})
    cmake_path(RELATIVE_PATH member BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    # Names each file defines for itself by convention (its logger and the helper
    # that logs through it, a service's name) get names of their own in the batch.
    foreach(name ${tarvex_file_local_names})
      string(APPEND text "#define ${name} ${name}_${index}\n")
    endforeach()
    string(APPEND text "#include \"${relative}\"\n")
    foreach(name ${tarvex_file_local_names})
      string(APPEND text "#undef ${name}\n")
    endforeach()
    set_source_files_properties(${member} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR index "${index} + 1")
    math(EXPR full "${index} % ${size}")
    if(full EQUAL 0 OR index EQUAL count)
      math(EXPR batch "(${index} - 1) / ${size}")
      set(file ${binary_dir}/${target}_batches/batch_${batch}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
      target_sources(${target} PRIVATE ${file})
      set(text "")
    endif()
  endforeach()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# One test executable per subsystem; every test case runs as its own ctest test,
# so cases run in parallel with `ctest -j` and each gets a fresh process. Tests live in
# tests/ of the folder or of its sub-folders (a facility's tests beside the facility).
# WHOLE_SERVICE marks a set whose cases start the installed service: they start
# first and take one "services" slot each (scripts/test.sh sets the slots), so
# they spread over the run instead of crowding its end.
function(tarvex_tests name)
  if(NOT TARVEX_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 ARG "WHOLE_SERVICE" "" "")
  set(extra_properties "")
  if(ARG_WHOLE_SERVICE)
    set(extra_properties COST 1000 RESOURCE_GROUPS services:1)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*/tests/*.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${name}_tests ${tests})
  tarvex_compile_in_batches(${name}_tests "${TARVEX_UNITY_TESTS}")
  tarvex_version_resource(${name}_tests)
  target_link_libraries(${name}_tests PRIVATE ${name} tarvex_testing GTest::gtest GTest::gmock GTest::gtest_main
                        ${ARG_UNPARSED_ARGUMENTS})
  set_target_properties(${name}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Programs the tests run as child processes: tests/helpers/<name>.cpp, built beside the tests.
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/helpers/*.cpp
                                     ${CMAKE_CURRENT_SOURCE_DIR}/*/tests/helpers/*.cpp)
  foreach(helper ${helpers})
    get_filename_component(helper_name ${helper} NAME_WE)
    add_executable(${helper_name} ${helper})
    target_link_libraries(${helper_name} PRIVATE ${name} ${ARG_UNPARSED_ARGUMENTS})
    set_target_properties(${helper_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_dependencies(${name}_tests ${helper_name})
  endforeach()
  # Libraries the tests load as modules: tests/modules/<name>.cpp becomes <name>.dll beside the tests.
  file(GLOB test_modules CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/modules/*.cpp
                                          ${CMAKE_CURRENT_SOURCE_DIR}/*/tests/modules/*.cpp)
  foreach(module ${test_modules})
    get_filename_component(module_name ${module} NAME_WE)
    add_library(${module_name}_test_module SHARED ${module})
    set_target_properties(${module_name}_test_module PROPERTIES OUTPUT_NAME "${module_name}.dll" PREFIX "" SUFFIX ""
                          LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_dependencies(${name}_tests ${module_name}_test_module)
  endforeach()
  add_dependencies(${name}_tests system_modules)
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "TARVEX_BIN_DIR=${CMAKE_BINARY_DIR}/bin" ${extra_properties})
endfunction()

# Embeds the project's version (project(VERSION) of the top CMakeLists) in a
# binary of ours as its file version resource.
function(tarvex_version_resource target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(kind app)
    set(TARVEX_FILE_TYPE VFT_APP)
  else()
    set(kind dll)
    set(TARVEX_FILE_TYPE VFT_DLL)
  endif()
  # An optional second argument "A.B.C.D" stamps that version instead of the project's.
  set(version_parts ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH} ${PROJECT_VERSION_TWEAK})
  set(suffix "")
  if(ARGC GREATER 1)
    string(REPLACE "." ";" version_parts "${ARGV1}")
    string(REPLACE "." "_" suffix "_${ARGV1}")
  endif()
  set(index 0)
  foreach(part MAJOR MINOR PATCH TWEAK)
    list(LENGTH version_parts count)
    set(TARVEX_VERSION_${part} 0)
    if(index LESS count)
      list(GET version_parts ${index} value)
      if(value)
        set(TARVEX_VERSION_${part} ${value})
      endif()
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(source ${CMAKE_BINARY_DIR}/generated/version_note_${kind}${suffix}.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version_note.cpp.in ${source} @ONLY)
  target_sources(${target} PRIVATE ${source})
endfunction()

# Embeds an application manifest file into a program or library of ours as its
# manifest resource (RT_MANIFEST, id 1), as tarvex_version_resource embeds the version.
function(tarvex_manifest_resource target manifest)
  file(READ ${manifest} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR TARVEX_MANIFEST_SIZE "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," TARVEX_MANIFEST_BYTES "${hex}")
  set(source ${CMAKE_BINARY_DIR}/generated/manifest_${target}.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/manifest_note.cpp.in ${source} @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${manifest})
  target_sources(${target} PRIVATE ${source})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()
