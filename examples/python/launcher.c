/* launcher.c: the admitted client of a Python program. The service checks the signature of
 * the executable, which for a script is the interpreter; so a Python app's client is this
 * small signed executable, installed setgid tessary-client, that runs one fixed script in an
 * isolated interpreter. Isolated: no PYTHON* variable, no user site directory and not the
 * script's own directory on the path, and a fixed home, so that nothing of the caller's
 * environment brings code into the admitted process. The interpreter's own path is fixed too:
 * left unset, Python looks "python3" up in the caller's PATH for sys.executable (isolated mode
 * or not), and site then takes a pyvenv.cfg beside that file as a virtual environment and runs
 * the .pth files of its site-packages, a folder the caller chose. The script and every directory above
 * it must be root-owned and not writable by others: the signature covers this launcher only.
 *   cc -DSCRIPT='"/usr/lib/myapp/top_processes.py"' -DPYTHON_HOME='"/usr"' launcher.c \
 *      $(pkg-config --cflags --libs python3-embed) -o top_processes */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if !defined(SCRIPT) || !defined(PYTHON_HOME)
#error "define SCRIPT (the installed script's absolute path) and PYTHON_HOME (sys.prefix)"
#endif

int main(void) {
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  PyStatus status = PyConfig_SetBytesString(&config, &config.run_filename, SCRIPT);
  if (!PyStatus_Exception(status)) status = PyConfig_SetBytesString(&config, &config.home, PYTHON_HOME);
  if (!PyStatus_Exception(status)) {
    status = PyConfig_SetBytesString(&config, &config.executable, PYTHON_HOME "/bin/python3");
  }
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
  return Py_RunMain();
}
