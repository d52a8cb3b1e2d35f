# Installs the build in BUILD_DIR under PREFIX and checks what lands there.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
include(GNUInstallDirs)
foreach(file IN ITEMS ${CMAKE_INSTALL_BINDIR}/hoardsift ${CMAKE_INSTALL_BINDIR}/hoardsift-inspect
                      ${CMAKE_INSTALL_BINDIR}/hoardsift-family
                      ${CMAKE_INSTALL_MANDIR}/man1/hoardsift.1
                      ${CMAKE_INSTALL_MANDIR}/man1/hoardsift-inspect.1
                      ${CMAKE_INSTALL_MANDIR}/man1/hoardsift-family.1)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
foreach(page IN ITEMS hoardsift.1 hoardsift-inspect.1 hoardsift-family.1)
  file(READ "${PREFIX}/${CMAKE_INSTALL_MANDIR}/man1/${page}" text)
  if(NOT text MATCHES "^\\.TH ")
    message(FATAL_ERROR "${page} is not a manual page")
  endif()
endforeach()
foreach(program IN ITEMS hoardsift-inspect hoardsift-family)
  execute_process(COMMAND "${PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}" --version
                  RESULT_VARIABLE result OUTPUT_VARIABLE out)
  if(NOT result EQUAL 0 OR NOT out MATCHES "^${program} version ")
    message(FATAL_ERROR "the installed ${program} does not run: ${result} ${out}")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
