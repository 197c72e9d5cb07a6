"""Weights for torch models that are the same bytes on every machine.

torch's own normal draws (its initialisers, torch.randn) take another path
on a processor with another vector unit, so a model initialised by torch,
and every file exported from it, differs from machine to machine. NumPy's
Generator gives the same stream everywhere: a model whose every floating
parameter and buffer is drawn from it, exported without folding anything
(no arithmetic of the exporter's own on the values), is the same file on
every machine for one torch version.
"""
import numpy as np


def draw(model, seed):
    """Every floating parameter and buffer of `model` drawn from NumPy's
    generator seeded with `seed`, in the order of its state dict: filters and
    matrices around He's scale (activations keep their size through a deep
    network), biases and batch-normalisation shifts and means small, scales
    and variances near one."""
    import torch

    rng = np.random.default_rng(seed)
    with torch.no_grad():
        for name, tensor in model.state_dict(keep_vars=True).items():
            if not tensor.is_floating_point():
                continue  # (counts such as num_batches_tracked)
            shape = tuple(tensor.shape)
            leaf = name.rsplit(".", 1)[-1]
            if leaf == "running_var":
                values = rng.uniform(0.5, 1.5, shape)
            elif leaf == "weight" and len(shape) == 1:  # a normalisation's scale
                values = rng.uniform(0.75, 1.25, shape)
            elif len(shape) >= 2:
                fan_in = int(np.prod(shape[1:]))
                values = rng.standard_normal(shape) * np.sqrt(2.0 / fan_in)
            else:
                values = rng.uniform(-0.2, 0.2, shape)
            tensor.copy_(torch.from_numpy(values.astype(np.float32)))
    return model
