# The web front end (qel-ui/frontend) is built with npm when Node.js is found
# and its output folder is embedded into the program as the asset table of
# qel-ui/src/frontend_assets.h. Without Node.js the build goes on with the
# empty table and `qel serve` shows its built-in page.
option(QEL_UI_FRONTEND "Build the web front end with npm and embed it (needs Node.js and npm)" ON)
find_program(QEL_NODE node)
find_program(QEL_NPM npm)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# qel_build_frontend(OUT_VAR): when the front end can be built, sets OUT_VAR to
# the generated C++ source of the asset table, QEL_UI_FRONTEND_DIST to the
# build output folder, and adds the front end's unit tests; otherwise leaves
# OUT_VAR as it is.
function(qel_build_frontend out_var)
  if(NOT QEL_UI_FRONTEND)
    message(STATUS "Web front end: off (QEL_UI_FRONTEND=OFF); serve shows its built-in page")
    return()
  endif()
  if(NOT QEL_NODE OR NOT QEL_NPM)
    message(STATUS "Web front end: Node.js or npm not found; serve shows its built-in page")
    return()
  endif()
  message(STATUS "Web front end: built with ${QEL_NPM}")

  set(src "${PROJECT_SOURCE_DIR}/qel-ui/frontend")
  set(work "${CMAKE_CURRENT_BINARY_DIR}/frontend")
  set(dist "${work}/dist")
  set(installed "${work}/npm-ci.stamp")
  set(out "${work}/frontend_assets_embedded.cpp")
  file(MAKE_DIRECTORY "${work}")

  # Exactly the versions of the committed lockfile, installed again only when it changes.
  add_custom_command(
    OUTPUT "${installed}"
    COMMAND "${QEL_NPM}" ci --no-audit --no-fund --loglevel=error
    COMMAND "${CMAKE_COMMAND}" -E touch "${installed}"
    DEPENDS "${src}/package.json" "${src}/package-lock.json"
    WORKING_DIRECTORY "${src}"
    COMMENT "Installing the web front end's packages (npm ci)"
    VERBATIM)

  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${src}/src/*")
  list(APPEND inputs
    "${src}/index.html" "${src}/vite.config.ts" "${src}/tsconfig.json"
    "${src}/tailwind.config.js" "${src}/postcss.config.js" "${src}/precompress.js")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${QEL_NPM}" run --silent build -- --outDir "${dist}" --emptyOutDir --logLevel warn
    COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/cmake/embed_frontend.py" "${dist}" "${out}"
    DEPENDS "${installed}" ${inputs} "${PROJECT_SOURCE_DIR}/cmake/embed_frontend.py"
    WORKING_DIRECTORY "${src}"
    COMMENT "Building and embedding the web front end"
    VERBATIM)

  add_test(NAME frontend_unit_tests COMMAND "${QEL_NPM}" test WORKING_DIRECTORY "${src}")

  set(${out_var} "${out}" PARENT_SCOPE)
  set(QEL_UI_FRONTEND_DIST "${dist}" PARENT_SCOPE)
endfunction()
