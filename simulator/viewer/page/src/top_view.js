// top_view
