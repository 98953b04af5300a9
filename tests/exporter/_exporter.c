/* A test-only buffer exporter: every field of the Py_buffer it hands out is
 * chosen by the test, and it counts the buffers still held, so tests can check
 * that every acquired buffer was given back. A buffer counts as given back
 * only when it is released at the address of the Py_buffer it was filled at
 * (as exporters that keep per-export state rely on); a release at any other
 * address is counted apart, in foreign_releases. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <string.h>

/* Capacity of the filled array. With 64 buffers held, getbuffer refuses the next request with
   BufferError until one is released. */
#define MAX_HELD 64

/* Instances start zeroed by the type's allocator, and the code relies on this: a NULL memory marks
   an exporter not yet set up, and size arrays that were not given stay NULL. The object owns
   memory, format and the three size arrays until dealloc; the buffers it hands out only borrow
   them. */
typedef struct {
    PyObject_HEAD
    char *memory;          /* backing store, with room for the offset */
    char *data;            /* memory + offset: may be unaligned on purpose */
    Py_ssize_t nbytes;
    char *format;          /* NULL: the buffer reports no format */
    Py_ssize_t itemsize;
    int ndim;
    /* Reported as it is, without being checked against the size of the backing store. */
    Py_ssize_t len;
    Py_ssize_t *shape, *strides, *suboffsets;  /* NULL when not given */
    int readonly;
    PyObject *error;       /* exception class raised by getbuffer, or NULL */
    /* Also the number of used entries in filled: the live addresses are filled[0] to
       filled[exports - 1]. */
    Py_ssize_t exports;    /* buffers handed out and not yet released */
    Py_ssize_t requests;   /* getbuffer calls */
    int last_flags;
    Py_buffer *filled[MAX_HELD];  /* addresses of the buffers held now */
    Py_ssize_t foreign_releases;  /* releases at an address never filled */
} Exporter;

/* Copies a Python sequence of integers into a new array at *out, which the caller owns. None
   leaves *out untouched and counts as success. Returns -1 with an exception set on failure; an
   array already allocated by then stays in *out and is freed by dealloc. */
static int
take_sizes(PyObject *seq, int ndim, Py_ssize_t **out, const char *what)
{
    if (seq == Py_None) return 0;
    PyObject *fast = PySequence_Fast(seq, what);
    if (!fast) return -1;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    /* Longer sequences are accepted and copied whole: with ndim 1 and shape (2, 3), both entries
       are stored but the length is worked out from the 2 alone. */
    if (n < ndim) {
        Py_DECREF(fast);
        PyErr_Format(PyExc_ValueError, "%s needs at least ndim entries", what);
        return -1;
    }
    *out = PyMem_Calloc(n ? n : 1, sizeof(Py_ssize_t));
    if (!*out) {
        Py_DECREF(fast);
        PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        (*out)[i] = PyLong_AsSsize_t(PySequence_Fast_GET_ITEM(fast, i));
        /* -1 is also a legal entry, for instance a negative stride, so only a pending exception
           marks a failed conversion. */
        if ((*out)[i] == -1 && PyErr_Occurred()) {
            Py_DECREF(fast);
            return -1;
        }
    }
    Py_DECREF(fast);
    return 0;
}

static int
Exporter_init(Exporter *self, PyObject *args, PyObject *kwds)
{
    static char *kwlist[] = {"data", "format", "itemsize", "ndim", "shape", "strides",
                             "suboffsets", "readonly", "offset", "length", "error", NULL};
    Py_buffer data;
    PyObject *format = Py_None, *shape = Py_None, *strides = Py_None, *suboffsets = Py_None;
    PyObject *error = Py_None, *length = Py_None;
    Py_ssize_t itemsize = 1, offset = 0;
    int ndim = 1, readonly = 0;
    /* Only data and format may be positional; what follows the $ must be given by keyword. Once
       parsing succeeds, data holds a buffer, so every later exit goes through done to release it. */
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "y*|O$niOOOpnOO", kwlist, &data, &format, &itemsize,
                                     &ndim, &shape, &strides, &suboffsets, &readonly, &offset,
                                     &length, &error))
        return -1;
    int rc = -1;
    /* A second __init__ would replace memory that held buffers still point into. A first call that
       failed after allocating memory also blocks another attempt. */
    if (self->memory || self->exports) {
        PyErr_SetString(PyExc_RuntimeError, "Exporter can be set up once");
        goto done;
    }
    if (offset < 0 || offset > 64) {
        PyErr_SetString(PyExc_ValueError, "offset must be in [0, 64]");
        goto done;
    }
    self->memory = PyMem_Calloc(data.len + offset + 1, 1);
    if (!self->memory) {
        PyErr_NoMemory();
        goto done;
    }
    /* An offset of 1 puts the data one byte past an aligned allocation, so 8-byte items become
       misaligned. */
    self->data = self->memory + offset;
    memcpy(self->data, data.buf, data.len);
    self->nbytes = data.len;
    if (format != Py_None) {
        char *raw;
        Py_ssize_t n;
        if (PyBytes_AsStringAndSize(format, &raw, &n) < 0) goto done;
        self->format = PyMem_Malloc(n + 1);
        if (!self->format) {
            PyErr_NoMemory();
            goto done;
        }
        /* The extra byte is the terminating NUL that a bytes object keeps after its contents. As
           the length is asked for, NULs inside the format are accepted and copied too. */
        memcpy(self->format, raw, n + 1);
    }
    self->itemsize = itemsize;
    self->ndim = ndim;
    if (take_sizes(shape, ndim, &self->shape, "shape") < 0 ||
        take_sizes(strides, ndim, &self->strides, "strides") < 0 ||
        take_sizes(suboffsets, ndim, &self->suboffsets, "suboffsets") < 0)
        goto done;
    /* An explicit length is taken as given and may disagree with shape and itemsize. Otherwise it
       is itemsize times the first ndim shape entries, so itemsize 8 and shape (2, 3) give 48;
       without a shape it is the size of data. */
    if (length != Py_None) {
        self->len = PyLong_AsSsize_t(length);
        if (self->len == -1 && PyErr_Occurred()) goto done;
    } else {
        self->len = itemsize;
        for (int i = 0; i < ndim && self->shape; i++) self->len *= self->shape[i];
        if (!self->shape) self->len = data.len;
    }
    self->readonly = readonly;
    if (error != Py_None) self->error = Py_NewRef(error);
    rc = 0;
done:
    PyBuffer_Release(&data);
    return rc;
}

static int
Exporter_getbuffer(Exporter *self, Py_buffer *view, int flags)
{
    /* Recorded before any check, so refused requests are counted and their flags are visible as
       well. */
    self->requests++;
    self->last_flags = flags;
    if (self->error) {
        PyErr_SetString(self->error, "refused by the test exporter");
        return -1;
    }
    /* Writability is the only flag that matters here. Format, shape, strides and suboffsets are
       filled in whatever the consumer asked for. */
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE && self->readonly) {
        PyErr_SetString(PyExc_BufferError, "Object is not writable.");
        return -1;
    }
    /* This reference keeps the exporter alive while the buffer is held, and with it the memory and
       arrays that the view borrows. */
    view->obj = Py_NewRef((PyObject *)self);
    view->buf = self->data;
    view->len = self->len;
    view->readonly = self->readonly;
    view->itemsize = self->itemsize;
    view->format = self->format;
    view->ndim = self->ndim;
    view->shape = self->shape;
    view->strides = self->strides;
    view->suboffsets = self->suboffsets;
    view->internal = NULL;
    if (self->exports >= MAX_HELD) {
        /* Drops the reference taken above and leaves obj NULL, as a failed getbuffer must. */
        Py_CLEAR(view->obj);
        PyErr_SetString(PyExc_BufferError, "the test exporter holds too many buffers");
        return -1;
    }
    /* The address of the view itself is stored, not its contents, so that releasebuffer can
       recognise it. */
    self->filled[self->exports++] = view;
    return 0;
}

static void
Exporter_releasebuffer(Exporter *self, Py_buffer *view)
{
    for (Py_ssize_t i = 0; i < self->exports; i++) {
        if (self->filled[i] == view) {
            /* The last entry moves into the gap, which keeps the used part contiguous; order does
               not matter. With three held, releasing the first moves the third to index 0 and
               leaves exports at 2. */
            self->filled[i] = self->filled[--self->exports];
            return;
        }
    }
    /* Reached, for example, when a consumer copies the Py_buffer struct and releases the copy.
       exports stays as it was, so the original still shows as held. */
    self->foreign_releases++;
}

static int
Exporter_traverse(Exporter *self, visitproc visit, void *arg)
{
    Py_VISIT(self->error);
    /* Instances of a heap type own a reference to their type, so the collector has to be told
       about it. */
    Py_VISIT(Py_TYPE(self));
    return 0;
}

static int
Exporter_clear(Exporter *self)
{
    /* Only the exception class can take part in a reference cycle. The C memory waits for dealloc,
       since held buffers may still point into it. */
    Py_CLEAR(self->error);
    return 0;
}

static void
Exporter_dealloc(Exporter *self)
{
    /* Untracking comes first, so that the collector cannot visit an object whose fields are being
       torn down. */
    PyObject_GC_UnTrack(self);
    Exporter_clear(self);
    PyMem_Free(self->memory);
    PyMem_Free(self->format);
    PyMem_Free(self->shape);
    PyMem_Free(self->strides);
    PyMem_Free(self->suboffsets);
    /* The type is read before tp_free, as the instance is gone afterwards, and its reference is
       dropped last because tp_free is reached through it. */
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free((PyObject *)self);
    Py_DECREF(tp);
}

static PyObject *
Exporter_get_exports(Exporter *self, void *closure)
{
    (void)closure;
    return PyLong_FromSsize_t(self->exports);
}

static PyObject *
Exporter_get_foreign_releases(Exporter *self, void *closure)
{
    (void)closure;
    return PyLong_FromSsize_t(self->foreign_releases);
}

static PyObject *
Exporter_get_requests(Exporter *self, void *closure)
{
    (void)closure;
    return PyLong_FromSsize_t(self->requests);
}

static PyObject *
Exporter_get_last_flags(Exporter *self, void *closure)
{
    (void)closure;
    return PyLong_FromLong(self->last_flags);
}

/* With no setters, these attributes are read-only from Python. */
static PyGetSetDef Exporter_getset[] = {
    {"exports", (getter)Exporter_get_exports, NULL, "buffers handed out and not yet released", NULL},
    {"foreign_releases", (getter)Exporter_get_foreign_releases, NULL,
     "releases at an address that no buffer was filled at", NULL},
    {"requests", (getter)Exporter_get_requests, NULL, "number of getbuffer calls", NULL},
    {"last_flags", (getter)Exporter_get_last_flags, NULL, "flags of the last getbuffer call", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyType_Slot Exporter_slots[] = {
    {Py_tp_init, Exporter_init},
    {Py_tp_new, PyType_GenericNew},
    {Py_tp_dealloc, Exporter_dealloc},
    {Py_tp_traverse, Exporter_traverse},
    {Py_tp_clear, Exporter_clear},
    {Py_tp_getset, Exporter_getset},
    {Py_bf_getbuffer, Exporter_getbuffer},
    {Py_bf_releasebuffer, Exporter_releasebuffer},
    {0, NULL},
};

static PyType_Spec exporter_type = {
    .name = "_exporter.Exporter",
    .basicsize = sizeof(Exporter),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .slots = Exporter_slots,
};

static int
exporter_exec(PyObject *module)
{
    PyObject *tp = PyType_FromModuleAndSpec(module, &exporter_type, NULL);
    if (!tp) return -1;
    int rc = PyModule_AddObjectRef(module, "Exporter", tp);
    /* PyModule_AddObjectRef takes its own reference, so the local one is dropped whether or not
       the call succeeded. */
    Py_DECREF(tp);
    if (rc < 0) return -1;
    /* Lets Python code compare last_flags with the value from the C headers. */
    return PyModule_AddIntConstant(module, "PyBUF_RECORDS", PyBUF_RECORDS);
}

/* The type is created afresh for each module object and the C statics hold no changing state,
   which is what allows an interpreter with its own GIL. */
static PyModuleDef_Slot exporter_slots[] = {
    {Py_mod_exec, exporter_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, NULL},
};

static struct PyModuleDef exporter_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "_exporter",
    .m_doc = "Buffer exporter with test-chosen fields.",
    .m_size = 0,
    .m_slots = exporter_slots,
};

PyMODINIT_FUNC
PyInit__exporter(void)
{
    /* Multi-phase initialisation: only the definition is returned here, and the import machinery
       creates the module and then runs exporter_exec. */
    return PyModuleDef_Init(&exporter_module);
}
