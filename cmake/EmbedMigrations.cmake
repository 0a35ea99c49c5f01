# qel_embed_migrations(OUT_VAR MIGRATIONS_DIR): generates the C++ source that
# carries the migration catalogue, rebuilt whenever an SQL file changes.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(qel_embed_migrations out_var migrations_dir)
  file(GLOB_RECURSE sql_files CONFIGURE_DEPENDS "${migrations_dir}/*.sql" "${migrations_dir}/catalogue.tsv")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/migrations_embedded.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/cmake/embed_sql.py" "${migrations_dir}" "${out}"
    DEPENDS ${sql_files} "${PROJECT_SOURCE_DIR}/cmake/embed_sql.py"
    COMMENT "Embedding migration SQL"
    VERBATIM)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()
