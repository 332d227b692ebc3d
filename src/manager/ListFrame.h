// Lists whose frame stays whole at a fractional scale (125 %): there the style's
// one-pixel frame lands between device pixels and the list's white viewport paints
// over its top and left lines. A frame drawn as a border of its own keeps the viewport
// inside it.
#pragma once

class QAbstractScrollArea;

void KeepFrameWhole(QAbstractScrollArea& List);
