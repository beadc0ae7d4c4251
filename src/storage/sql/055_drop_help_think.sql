-- The requirement-sorting feature was taken out; 008 stays as released, so a new database
-- creates these tables there and loses them here.
DROP TABLE IF EXISTS help_think_assessments;
DROP TABLE IF EXISTS help_think_file_summaries;
