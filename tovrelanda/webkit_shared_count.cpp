// Built only into sanitised programs, and linked first so that its copy wins.
//
// The script engine that WebKit brings is built without type information and
// calls the shared-pointer release path through the program, which defines
// that path too and, being linked against GTK, offers it to the libraries.
// The sanitiser's check of dynamic types cannot read the engine's objects and
// stops the program whenever the engine frees a context (a worker ending, a
// page loaded again). This copy is built without that one check.
#include <memory>

template class std::_Sp_counted_base<__gnu_cxx::_S_atomic>;
