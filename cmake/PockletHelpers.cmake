# Shared build rules for every folder of the suite.

# Warnings for one target; -Werror when POCKLET_WERROR is on (CI).
function(pocklet_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # g++ 12 at -O2 reports std::optional/std::variant members as maybe-uninitialized where
  # they cannot be; the warning gives no signal in C++ here, so it is off for C++ only.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized>)
  endif()
  if(POCKLET_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# pocklet_include_root(TARGET [FILES header ...])
# Gives TARGET (and whatever links it) its own folder and nothing else to include from: an
# include root in the build tree holding one link, <folder> -> the current source folder, so
# "<folder>/<header>" resolves only for the folders of the libraries a target links, and the
# build refuses an include that skips a layer. <folder> is the current source folder's path
# below src/ ("core/host"), or its own name outside src/ ("firmware_images"). Libraries of one
# folder share its root. Subfolders that hold libraries of their own (a CMakeLists.txt) stay
# out of the parent's root; FILES exposes only the named headers (a header-only slice).
function(pocklet_include_root target)
  cmake_parse_arguments(ARG "" "" "FILES" ${ARGN})
  set(source_dir ${CMAKE_CURRENT_SOURCE_DIR})
  cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${source_dir} NORMALIZE in_project)
  if(NOT in_project)
    message(FATAL_ERROR "pocklet_include_root: ${source_dir} is outside the project")
  endif()
  set(src_dir ${PROJECT_SOURCE_DIR}/src)
  cmake_path(IS_PREFIX src_dir ${source_dir} NORMALIZE in_src)
  if(in_src)
    file(RELATIVE_PATH folder ${src_dir} ${source_dir})
  else()
    get_filename_component(folder ${source_dir} NAME)
  endif()
  file(RELATIVE_PATH root_name ${PROJECT_SOURCE_DIR} ${source_dir})
  if(ARG_FILES)
    string(APPEND root_name "/${target}")
  endif()
  string(MAKE_C_IDENTIFIER "${root_name}" root_name)
  set(root ${PROJECT_BINARY_DIR}/include-roots/${root_name})

  get_property(made GLOBAL PROPERTY pocklet_include_root_${root_name})
  if(NOT made)
    set_property(GLOBAL PROPERTY pocklet_include_root_${root_name} TRUE)
    set(entries)
    if(ARG_FILES)
      foreach(file IN LISTS ARG_FILES)
        list(APPEND entries ${source_dir}/${file})
      endforeach()
    else()
      file(GLOB children LIST_DIRECTORIES true ${source_dir}/*)
      foreach(child IN LISTS children)
        if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
          list(APPEND nested ${child})
        endif()
      endforeach()
      if(nested)
        # Listed again at build time, so a header added later is seen without a manual re-run.
        file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${source_dir}/*)
        list(REMOVE_ITEM entries ${nested})
      endif()
    endif()
    _pocklet_fill_root(${root}/${folder} ${source_dir} "${entries}")
  endif()

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# Makes `link` a symbolic link to `source_dir`, or, given entries, a folder of links to each.
# Only links are ever removed here (never what they point to), so a re-run is safe.
function(_pocklet_fill_root link source_dir entries)
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} current)
    if(NOT entries AND current STREQUAL source_dir)
      return()
    endif()
    file(REMOVE ${link})
  elseif(IS_DIRECTORY ${link})
    file(GLOB old LIST_DIRECTORIES true ${link}/*)
    foreach(entry IN LISTS old)
      if(NOT IS_SYMLINK ${entry})
        message(FATAL_ERROR "${entry} is not a link: remove ${link} by hand")
      endif()
      file(REMOVE ${entry})
    endforeach()
    if(NOT entries)
      file(REMOVE_RECURSE ${link})  # empty by now
    endif()
  endif()
  if(NOT entries)
    file(CREATE_LINK ${source_dir} ${link} SYMBOLIC)
    return()
  endif()
  file(MAKE_DIRECTORY ${link})
  foreach(entry IN LISTS entries)
    get_filename_component(entry_name ${entry} NAME)
    file(CREATE_LINK ${entry} ${link}/${entry_name} SYMBOLIC)
  endforeach()
endfunction()

# pocklet_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library whose headers are included as "<folder>/<header>" (see
# pocklet_include_root). It is built for the programs and tests that link it, so a build
# without tests builds only what the programs need.
function(pocklet_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${ARG_SOURCES})
  pocklet_include_root(${name})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  pocklet_warnings(${name})
endfunction()

# pocklet_program(NAME SOURCES ... LIBS ...): a thin main over libraries.
function(pocklet_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  pocklet_warnings(${name})
endfunction()

# pocklet_test_values(TARGET [NAME VALUE ...]): paths the program TARGET reads at run time
# through "test-paths/test_paths.hpp" (values may hold generator expressions). They go into
# the file "<program>.paths" beside it instead of into compile definitions: a definition
# holding this clone's absolute paths would make every file of the program miss the compiler
# cache in another clone. Every such file names SOURCE_DIR, BINARY_DIR and TEST_DATA.
function(pocklet_test_values target)
  get_property(started TARGET ${target} PROPERTY pocklet_test_values SET)
  if(NOT started)
    target_link_libraries(${target} PRIVATE support_test_paths)
    set_property(TARGET ${target} PROPERTY pocklet_test_values
      "SOURCE_DIR=${PROJECT_SOURCE_DIR}" "BINARY_DIR=${PROJECT_BINARY_DIR}" "TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data")
    file(GENERATE OUTPUT "$<TARGET_FILE:${target}>.paths"
      CONTENT "$<JOIN:$<TARGET_GENEX_EVAL:${target},$<TARGET_PROPERTY:${target},pocklet_test_values>>,\n>\n")
  endif()
  while(ARGN)
    list(POP_FRONT ARGN value_name value)
    set_property(TARGET ${target} APPEND PROPERTY pocklet_test_values "${value_name}=${value}")
  endwhile()
endfunction()

# pocklet_gtest(NAME SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# One GoogleTest executable; every test case becomes its own CTest test.
function(pocklet_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  pocklet_test_values(${name})
  pocklet_warnings(${name})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# pocklet_gtest_each(LIBS ... [EXTRA_SOURCES ...] [TIMEOUT s]): one test program per *_test.cpp
# of the current folder, so work on one file never blocks the others' builds.
function(pocklet_gtest_each)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;EXTRA_SOURCES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(GLOB test_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  string(REPLACE "-" "_" folder ${folder})
  foreach(file IN LISTS test_files)
    get_filename_component(stem ${file} NAME_WE)
    pocklet_gtest(${folder}_${stem} SOURCES ${file} ${ARG_EXTRA_SOURCES} LIBS ${ARG_LIBS} TIMEOUT ${ARG_TIMEOUT})
  endforeach()
endfunction()
