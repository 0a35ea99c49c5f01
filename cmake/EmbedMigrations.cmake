# qel_embed_migrations(OUT_VAR MIGRATIONS_DIR [NAMESPACE]): generates the C++
# source that carries a migration catalogue, rebuilt whenever an SQL file
# changes. Each schema history has its own directory and namespace.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(qel_embed_migrations out_var migrations_dir)
  set(namespace "qel::migrations::embedded")
  if(ARGC GREATER 2)
    set(namespace "${ARGV2}")
  endif()
  string(REPLACE "::" "_" stem "${namespace}")
  file(GLOB sql_files CONFIGURE_DEPENDS "${migrations_dir}/*.sql" "${migrations_dir}/catalogue.tsv")
  file(GLOB_RECURSE included_files CONFIGURE_DEPENDS "${migrations_dir}/include/*.sql")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${stem}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/cmake/embed_sql.py" "${migrations_dir}" "${out}" "${namespace}"
    DEPENDS ${sql_files} ${included_files} "${PROJECT_SOURCE_DIR}/cmake/embed_sql.py"
    COMMENT "Embedding migration SQL (${namespace})"
    VERBATIM)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()
