"""Makes the torchvision classifiers the ONNX end-to-end tests convert.

Each model is built with random weights (a fixed seed, nothing is
downloaded): torchvision's own initialisation, then batch-normalisation
statistics and classifier weights drawn so that activations keep a useful
size through the network (the stock initialisation of several of these
models gives outputs near 1e-9, too small to compare). It is put in inference mode and exported with torch.onnx.export (the
TorchScript exporter, which writes the requested operator set) into a cache
directory that git ignores, once: a file already in the cache is reused.

A portable variant (the output-identity test's) is the same file on every
machine: every weight drawn with NumPy (torch_weights), exported with
nothing folded, into the cache's portable/ directory.

    python tests/pilvane/torchvision_models.py [CACHE_DIR]   # makes them all

The cache is build/onnx-models/ under the repository unless the environment
variable KESTRAVA_ONNX_CACHE names another directory.
"""
import os
import pathlib
import sys
import warnings

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
import shared_cache  # noqa: E402
import torch_weights  # noqa: E402

CLASSIFIERS = ("resnet18", "mobilenet_v2", "mobilenet_v3_small", "squeezenet1_0", "shufflenet_v2_x1_0",
               "densenet121", "efficientnet_b0")
OPSETS = (11, 13, 17)
IMAGE = (1, 3, 224, 224)
INPUT, OUTPUT = "image", "logits"

# Variant name -> (torchvision model, operator set, export options).
VARIANTS = {f"{m}_op{o}": (m, o, {}) for m in CLASSIFIERS for o in OPSETS}
VARIANTS["resnet18_initializers_as_inputs"] = ("resnet18", 13, {"keep_initializers_as_inputs": True})
VARIANTS["mobilenet_v2_dynamic_batch"] = ("mobilenet_v2", 13, {"dynamic_axes": {INPUT: {0: "batch"},
                                                                                 OUTPUT: {0: "batch"}}})


# Part of the cache's path: a change to how the models are made changes it.
RECIPE = "v2"


def cache_dir():
    return pathlib.Path(os.environ.get("KESTRAVA_ONNX_CACHE", ROOT / "build" / "onnx-models")) / RECIPE


def randomise(model, seed=1):
    """Batch-normalisation statistics and affine terms, and linear weights, drawn at random."""
    import torch

    g = torch.Generator().manual_seed(seed)
    for mod in model.modules():
        if isinstance(mod, torch.nn.BatchNorm2d):
            n = mod.num_features
            mod.weight.data = torch.rand(n, generator=g) * 0.5 + 0.75
            mod.bias.data = torch.randn(n, generator=g) * 0.1
            mod.running_mean.data = torch.randn(n, generator=g) * 0.1
            mod.running_var.data = torch.rand(n, generator=g) * 0.5 + 0.75
        elif isinstance(mod, torch.nn.Linear):
            torch.nn.init.normal_(mod.weight, 0, mod.in_features ** -0.5, generator=g)


def export(variant, directory=None, portable=False):
    """Path of the variant's .onnx file, exported first when not cached."""
    directory = pathlib.Path(directory or cache_dir()) / ("portable" if portable else "")
    path = directory / f"{variant}.onnx"
    if path.exists():
        return path
    with shared_cache.building(path):  # another test process may be making it
        if path.exists():
            return path
        import torch
        import torchvision

        model_name, opset, options = VARIANTS[variant]
        torch.manual_seed(0)
        model = getattr(torchvision.models, model_name)(weights=None).eval()
        if portable:
            # (training mode kept: in inference mode the exporter folds each
            # batch normalisation into its convolution, arithmetic of its own)
            torch_weights.draw(model, seed=1)
            options = {**options, "do_constant_folding": False, "training": torch.onnx.TrainingMode.PRESERVE}
        else:
            randomise(model)
        tmp = shared_cache.beside(path)
        with warnings.catch_warnings(), torch.no_grad():
            warnings.simplefilter("ignore")
            torch.onnx.export(model, torch.randn(*IMAGE), str(tmp), opset_version=opset, dynamo=False,
                              input_names=[INPUT], output_names=[OUTPUT], **options)
        tmp.replace(path)  # a crash half-way leaves no file that looks finished
    return path


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else None
    for name in VARIANTS:
        print(export(name, target))
