// Schema inference for Python functions registered as tools (tool_schema.hpp).
#include "tool_schema.hpp"

#include <optional>

namespace orvane::py {
namespace {

// Description used when __doc__ is missing, is not a str, or utf8_or_none yields nothing for it.
constexpr const char* kNoDescription = "No description provided.";
// Compared with the __name__ of each member of an annotation's __args__ to recognise a None
// alternative, as in Optional[int] or int | None.
constexpr const char* kNoneTypeName = "NoneType";
// Target name handed to conversion_error_text when dict(signature.parameters) does not come back
// as a dict.
constexpr const char* kDictTarget = "PyDict";

// `object.<attribute>` or nothing (the lookup's exception cleared).
std::optional<Ref> attribute_or_none(PyObject* object, const char* attribute) {
  // The failed lookup's exception is cleared so callers can probe optional attributes such as
  // __origin__ or __doc__ and leave no Python error set; Ref::steal takes over the new reference
  // GetAttrString returned.
  PyObject* value = PyObject_GetAttrString(object, attribute);
  if (value == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return Ref::steal(value);
}

// `object.__name__` as text, or nothing when it is missing or not a text.
std::optional<std::string> name_of(PyObject* object) {
  std::optional<Ref> name = attribute_or_none(object, "__name__");
  // A __name__ that exists but is not a str counts as missing, so callers fall back to their
  // default.
  if (!name || !PyUnicode_Check(name->get())) return std::nullopt;
  return utf8_or_none(name->get());
}

// Only these five builtin names get their own JSON type; anything else, including the empty name
// used when __name__ is missing, maps to "string" (str, tuple and custom classes all become
// "string").
std::string json_type_for_name(const std::string& name) {
  if (name == "int") return "integer";
  if (name == "float") return "number";
  if (name == "bool") return "boolean";
  if (name == "list") return "array";
  if (name == "dict") return "object";
  return "string";
}

Json type_fragment(const std::string& type) { return Json::object({{"type", type}}); }

Ref import_module(const char* name) {
  Ref module_name = text_object(name);
  return Ref::steal(PyImport_Import(module_name.get()));
}

Ref get_attribute(PyObject* object, const char* attribute) {
  return Ref::steal(PyObject_GetAttrString(object, attribute));
}

}  // namespace

Json infer_json_schema_type(PyObject* annotation) {
  // Parameterised aliases such as list[int] or Optional[int] carry __origin__ and __args__; plain
  // classes such as int have neither and go straight to the name lookup below.
  std::optional<Ref> origin = attribute_or_none(annotation, "__origin__");
  std::optional<Ref> args = origin ? attribute_or_none(annotation, "__args__") : std::nullopt;
  if (origin && args) {
    // An origin without a readable name becomes the empty string, which matches neither "list" nor
    // "dict" below.
    std::string origin_name = name_of(origin->get()).value_or("");
    bool has_none = false;
    PyObject* first_other = nullptr;
    // One pass notes whether any member is NoneType and keeps the first member that is not, for
    // example (int, NoneType) gives has_none true and first_other int.
    if (PyTuple_Check(args->get())) {
      Py_ssize_t count = PyTuple_GET_SIZE(args->get());
      for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* element = PyTuple_GET_ITEM(args->get(), i);
        // An argument without a __name__ yields an empty optional, which never equals "NoneType"
        // and so counts as an other member.
        if (name_of(element) == kNoneTypeName) {
          has_none = true;
        } else if (first_other == nullptr) {
          first_other = element;
        }
      }
    }
    // Optional[int] traces to args (int, NoneType), so it recurses on int and yields {"type":
    // "integer"}; in Union[str, int, None] only the first member, str, is used.
    if (has_none && first_other != nullptr) return infer_json_schema_type(first_other);
    // The element type is not inspected: list[int] and list[str] both give {"type": "array",
    // "items": {"type": "string"}}.
    if (origin_name == "list") return Json::object({{"type", "array"}, {"items", type_fragment("string")}});
    if (origin_name == "dict") return type_fragment("object");
  }
  // Falls back to the annotation's own __name__, so int gives "integer"; a string annotation such
  // as "int" has no __name__ and gives "string".
  return type_fragment(json_type_for_name(name_of(annotation).value_or("")));
}

ToolDescription describe_tool_function(PyObject* func) {
  ToolDescription tool;
  Ref name = get_attribute(func, "__name__");
  // __name__ must be a str; anything else is turned into a TypeError through raise.
  if (!PyUnicode_Check(name.get())) raise(PyExc_TypeError, conversion_error_text(name.get(), "PyString"));
  tool.name = utf8_of(name.get());

  tool.description = kNoDescription;
  // The docstring is used verbatim, indentation included; a None docstring keeps the default text.
  if (std::optional<Ref> doc = attribute_or_none(func, "__doc__"); doc && PyUnicode_Check(doc->get())) {
    tool.description = utf8_or_none(doc->get()).value_or(kNoDescription);
  }

  Ref inspect = import_module("inspect");
  Ref signature_function = get_attribute(inspect.get(), "signature");
  Ref signature = Ref::steal(PyObject_CallOneArg(signature_function.get(), func));

  Ref builtins = import_module("builtins");
  Ref dict_type = get_attribute(builtins.get(), "dict");
  Ref parameters_mapping = get_attribute(signature.get(), "parameters");
  // dict(signature.parameters) produces a real dict, so PyDict_Next can walk the parameters in
  // declaration order.
  Ref parameters = Ref::steal(PyObject_CallOneArg(dict_type.get(), parameters_mapping.get()));
  if (!PyDict_Check(parameters.get())) {
    raise(PyExc_TypeError, conversion_error_text(parameters.get(), kDictTarget));
  }
  // inspect._empty is the sentinel a Parameter holds both for a missing annotation and for a
  // missing default; both checks below compare against it by identity.
  Ref empty = get_attribute(inspect.get(), "_empty");

  Json properties = Json::object();
  Json required = Json::array();
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* parameter = nullptr;
  while (PyDict_Next(parameters.get(), &position, &key, &parameter)) {
    Ref key_ref = Ref::borrow(key);  // the loop body may run Python code
    Ref parameter_ref = Ref::borrow(parameter);
    if (!PyUnicode_Check(key)) raise(PyExc_TypeError, conversion_error_text(key, "PyString"));
    std::string parameter_name = utf8_of(key);
    // Parameters literally named self or return are left out of the schema.
    if (parameter_name == "self" || parameter_name == "return") continue;
    Ref annotation = get_attribute(parameter, "annotation");
    properties[parameter_name] =
        annotation.get() == empty.get() ? type_fragment("string") : infer_json_schema_type(annotation.get());
    Ref default_value = get_attribute(parameter, "default");
    // Example: def f(a: int, b: str = "x") gives properties {a: integer, b: string} and required
    // ["a"].
    if (default_value.get() == empty.get()) required.push_back(parameter_name);
  }
  tool.parameters = Json::object({{"properties", std::move(properties)},
                                  {"required", std::move(required)},
                                  {"type", "object"}});
  return tool;
}

}  // namespace orvane::py
