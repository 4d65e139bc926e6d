// section_view
