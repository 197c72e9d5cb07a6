"""The box decoder of a detection head (TensorFlow Lite's detection
post-processing), built in an MMdnn importer's graph."""
from kestrava_bxn.boundary import own

def gen_ssd_output(importer, boxes_name, boxes_shape, name, anchors, scales):
    """Adds to the importer's graph the decoding of SSD box encodings into
    corner boxes, as TensorFlow Lite's detection post-processing does it:

        y = ty / y_scale * anchor_h + anchor_y      h = exp(th / h_scale) * anchor_h
        x = tx / x_scale * anchor_w + anchor_x      w = exp(tw / w_scale) * anchor_w
        boxes = [y - h/2, x - w/2, y + h/2, x + w/2]

    ``boxes_name`` names the encodings node (last axis of 4: ty, tx, th, tw),
    ``anchors`` is an array of shape [N, 4] (y, x, h, w) and ``scales`` the
    list [y_scale, x_scale, w_scale, h_scale]. Returns the name of the node
    that holds the boxes along the last axis, ``name + "_corner_concat"``;
    the other nodes it adds are named ``name + "_"`` followed by their role.
    Each name is the graph's fresh name for that spelling: kept where neither
    the graph nor the model holds it, else given a counter (``_1``, ``_2``
    ...), so that a second decoder, or a model node of such a name, never
    meets this one's nodes. Every node is added as a new node. Called while
    an IR node is handled (the importer's detection head, or a plug-in's),
    the boxes are noted as that node's: output discovery gives them beside
    the head's scores.
    """
    import numpy as np

    from kestrava_bxn import _core, corvish

    g = importer.nxgraph
    shape = [int(s) for s in boxes_shape]
    if not shape or shape[-1] != 4:
        raise own(ValueError(f"SSD box encodings {_core.quoted_name(str(boxes_name))} must have 4 values on their "
                             f"last axis, not shape {shape}"))
    anchors = np.asarray(anchors, dtype=np.float32).reshape(-1, 4)
    n = anchors.shape[0]
    if len(shape) < 2 or shape[-2] != n:
        raise own(ValueError(f"SSD box encodings {_core.quoted_name(str(boxes_name))} of shape {shape} do not "
                             f"match {n} anchors"))
    y_scale, x_scale, w_scale, h_scale = (float(s) for s in scales)
    if 0.0 in (y_scale, x_scale, w_scale, h_scale):
        raise own(ValueError("SSD box scales must not be 0"))
    part = shape[:-1] + [1]
    rank = len(shape)
    column_shape = [1] * (rank - 2) + [n, 1]

    def new_node(role, **attrs):
        return corvish._add_new_node(g, f"{name}_{role}", **attrs)

    def constant(role, values):
        data = np.asarray(values, dtype=np.float32).reshape(column_shape)
        return new_node(role, op="constant", np_tensor=data, shape=list(data.shape), dtype=np.dtype("float32"),
                        output_shape=list(data.shape))

    def binary(role, op, x, y):
        node = new_node(role, op=op, x=x, y=y, output_shape=list(part))
        g.add_edge(x, node)
        g.add_edge(y, node)
        return node

    def column(k, role):
        node = new_node(role, op="slice", input=boxes_name, axes=[rank - 1], begin=[k], end=[k + 1],
                        output_shape=list(part))
        g.add_edge(boxes_name, node)
        return node

    ay, ax, ah, aw = (anchors[:, k] for k in range(4))
    ty, tx, th, tw = (column(k, role) for k, role in enumerate(("ty", "tx", "th", "tw")))
    yc = binary("y", "add", binary("y_scaled", "mul", ty, constant("y_factor", ah / y_scale)), constant("anchor_y", ay))
    xc = binary("x", "add", binary("x_scaled", "mul", tx, constant("x_factor", aw / x_scale)), constant("anchor_x", ax))

    def half_size(role, t, scale, anchor):
        scaled = binary(f"{role}_scaled", "mul", t, constant(f"{role}_factor", np.full(n, 1.0 / scale)))
        node = new_node(f"{role}_exp", op="exp", x=scaled, output_shape=list(part))
        g.add_edge(scaled, node)
        return binary(f"half_{role}", "mul", node, constant(f"half_anchor_{role}", anchor / 2.0))

    half_h = half_size("h", th, h_scale, ah)
    half_w = half_size("w", tw, w_scale, aw)
    corners = [binary("ymin", "sub", yc, half_h), binary("xmin", "sub", xc, half_w),
               binary("ymax", "add", yc, half_h), binary("xmax", "add", xc, half_w)]
    out = new_node("corner_concat", op="concat", axis=rank - 1, values=corners, output_shape=shape[:-1] + [4])
    for c in corners:
        g.add_edge(c, out)
    if isinstance(importer, corvish.MMdnnImporter):
        corvish._note_decoded_boxes(importer, out)
    return out
