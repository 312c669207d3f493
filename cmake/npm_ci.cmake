# Runs `npm ci` for the package-lock.json in SRC, installing into DEST (SRC
# itself when DEST is not given), unless DEST already holds what this lock
# names. Several build trees may share one node_modules, so installs take a
# lock and the check is by content: a rebuild with the same lock reuses the
# install.
#   cmake -DNAME=<label> -DSRC=<dir> [-DDEST=<dir>] [-DNPM_FLAGS=<flag;...>]
#         -DNPM=<npm> -DSTAMP=<file> -P npm_ci.cmake
if(NOT DEST)
  set(DEST ${SRC})
endif()
file(MAKE_DIRECTORY ${DEST})
file(LOCK ${DEST}/.npm-ci.lock GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "${NAME}: cannot lock ${DEST}/.npm-ci.lock: ${lock_result}")
endif()
file(READ ${SRC}/package-lock.json wanted)
set(installed "")
if(EXISTS ${DEST}/node_modules/.tavrin-installed-lock.json)
  file(READ ${DEST}/node_modules/.tavrin-installed-lock.json installed)
endif()
if(NOT installed STREQUAL wanted)
  message(STATUS "${NAME}: npm ci ${NPM_FLAGS}")
  if(NOT DEST STREQUAL SRC)
    configure_file(${SRC}/package.json ${DEST}/package.json COPYONLY)
    configure_file(${SRC}/package-lock.json ${DEST}/package-lock.json COPYONLY)
  endif()
  execute_process(COMMAND ${NPM} ci ${NPM_FLAGS} --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${DEST} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NAME}: npm ci failed (${rc})")
  endif()
  file(WRITE ${DEST}/node_modules/.tavrin-installed-lock.json "${wanted}")
endif()
file(TOUCH ${STAMP})
